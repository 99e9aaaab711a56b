/*
 * Runs the consent store and its audit log in temporary directories, mostly at fixed instants, and
 * compares the JSON they produce. Minting a grant numbers it, emits a trace and appends a line to
 * the file named after the event's UTC day. The log takes lines in two ways: appended at once, or
 * held until write_held or the log's end. The later tests put pressure on those files with
 * concurrent writers and with files removed or moved between lines, the last also in a child
 * process where statx is refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/consent.h"
#include "agent_fixtures.h"
#include "codec/codec.h"
#include "core/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::consent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using fixtures::kT0;
using fixtures::lines_of;

TEST(Consent, MintNumbersGrantsTracesAndAudits) {
  test::TempDir dir;
  test::LogCapture logs;
  ConsentStore store(std::make_shared<AuditLog>(dir / "audit"));
  EXPECT_EQ(store.mint_at({"req-1", "peerA", "echo"}, 3600, kT0), "grant-0");
  // The 120 ms offset shows how times are written: a whole second has no fraction, this one ends
  // in .120Z. The lifetime is given in seconds but noted in milliseconds, so 60 becomes 60000.
  EXPECT_EQ(store.mint_at({"req-2", "peerB", "echo"}, 60, kT0 + milliseconds(120)), "grant-1");

  EXPECT_EQ(
      logs.traces("consent.granted"),
      (std::vector<std::string>{R"({"cap_id":"echo","peer_id":"peerA","request_id":"req-1"})",
                                R"({"cap_id":"echo","peer_id":"peerB","request_id":"req-2"})"}));
  EXPECT_EQ(
      lines_of(dir / "audit" / "2023-11-14.jsonl"),
      (std::vector<std::string>{
          R"({"at":"2023-11-14T22:13:20Z","kind":{"type":"consent_granted"},"peer_id":"peerA","cap_id":"echo","note":"grant_id=grant-0 ttl_ms=3600000"})",
          R"({"at":"2023-11-14T22:13:20.120Z","kind":{"type":"consent_granted"},"peer_id":"peerB","cap_id":"echo","note":"grant_id=grant-1 ttl_ms=60000"})"}));
}

TEST(Consent, ListShowsActiveGrantsNewestFirst) {
  ConsentStore store;
  store.mint_at({"r", "old", "c"}, 60, kT0);
  store.mint_at({"r", "new", "c"}, 60, kT0 + seconds(1));
  store.mint_at({"r", "gone", "c"}, 10, kT0);  // expires exactly at the listing time
  // A grant is listed only while its expiry lies after the given time, so the 10 second grant is
  // already out at kT0 + 10 s. Order follows the time of granting, which puts grant-1 before
  // grant-0.
  auto rows = store.active_rows(kT0 + seconds(10));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(
      codec::to_json(rows),
      R"([{"actor_id":"new","actor_name":"new","cap_id":"c","expires_at":"2023-11-14T22:14:21+00:00","granted_at":"2023-11-14T22:13:21+00:00","grant_id":"grant-1"},)"
      R"({"actor_id":"old","actor_name":"old","cap_id":"c","expires_at":"2023-11-14T22:14:20+00:00","granted_at":"2023-11-14T22:13:20+00:00","grant_id":"grant-0"}])");
  // The last grant was made at kT0 + 1 s for 60 s, so kT0 + 61 s is exactly its expiry.
  EXPECT_TRUE(store.active_rows(kT0 + seconds(61)).empty());
}

TEST(Consent, DailyFilesFollowTheUtcDateWhateverTheLocalZone) {
  test::TempDir dir;
  // Tokyo is nine hours ahead of UTC, so both instants fall on the morning of 15 November there.
  // Naming files by local date would put all three lines in one file.
  test::ScopedEnv tz("TZ", "Asia/Tokyo");
  AuditLog log(dir.path());
  const DateTime before = from_unix_millis(1'700'006'399'900);  // 2023-11-14T23:59:59.900Z
  const DateTime after = from_unix_millis(1'700'006'400'100);   // 2023-11-15T00:00:00.100Z
  ASSERT_TRUE(log.append(
      {before, ConsentCheck{ConsentDecision::from_text("maybe")}, "p", std::nullopt, "n"}));
  ASSERT_TRUE(log.append(
      {after,
       BridgePermissionDecided{"Bash", std::nullopt, ConsentDecision::Code::ask, std::nullopt},
       std::nullopt, "cap", "x"}));
  ASSERT_TRUE(log.append({after, ConsentSwept{3}, std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(
      lines_of(dir / "2023-11-14.jsonl"),
      std::vector<std::string>{
          R"({"at":"2023-11-14T23:59:59.900Z","kind":{"type":"consent_check","decision":"maybe"},"peer_id":"p","cap_id":null,"note":"n"})"});
  EXPECT_EQ(
      lines_of(dir / "2023-11-15.jsonl"),
      (std::vector<std::string>{
          R"({"at":"2023-11-15T00:00:00.100Z","kind":{"type":"bridge_permission_decided","tool":"Bash","scope":null,"decision":"ask","session_id":null},"peer_id":null,"cap_id":"cap","note":"x"})",
          R"({"at":"2023-11-15T00:00:00.100Z","kind":{"type":"consent_swept","count":3},"peer_id":null,"cap_id":null,"note":""})"}));
  auto back = codec::from_json<AuditEvent>(lines_of(dir / "2023-11-15.jsonl")[0]);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::get<BridgePermissionDecided>(back->kind).decision.code(),
            ConsentDecision::Code::ask);
}

TEST(Consent, MintWithoutAWritableAuditDirectoryStillGrants) {
  test::TempDir dir;
  // A regular file stands where the parent directory should be, so the audit directory can't be
  // created even when the tests run as root, which permission bits alone would not ensure.
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  test::LogCapture logs;
  ConsentStore store(std::make_shared<AuditLog>(dir / "file" / "audit"));
  // The failed append costs only a warning; the grant keeps its number and stays active.
  EXPECT_EQ(store.mint({"r", "p", "c"}, 3600), "grant-0");
  EXPECT_EQ(store.active_rows().size(), 1u);
  auto warnings = logs.with_message("consent audit append failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "zelk_agent::consent");
  EXPECT_FALSE(warnings[0].fields["error"].empty());
}

TEST(Consent, ConcurrentWritersOfTwoLogsAppendWholeLines) {
  test::TempDir dir;
  auto a = std::make_shared<AuditLog>(dir.path());
  // Two separate log objects share the directory, so a lock inside one of them would not be enough
  // to keep lines whole.
  auto b = std::make_shared<AuditLog>(dir.path());
  const std::string long_note(3000, 'n');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // A failed ASSERT returns from this lambda only, ending the one thread's loop; the line
      // count after the join shows what is missing.
      for (int i = 0; i < 100; ++i)
        ASSERT_TRUE((t % 2 ? a : b)
                        ->append({kT0, ConsentGranted{}, "p" + std::to_string(t), "c", long_note}));
    });
  for (auto& t : threads) t.join();
  auto lines = lines_of(dir / "2023-11-14.jsonl");
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines)
    EXPECT_TRUE(codec::from_json<AuditEvent>(line)) << line.substr(0, 80);
}

// Lines held for a loop turn: nothing reaches a file before write_held (or the log's end),
// then each line goes to the file of its own day, in the order held; a writer of another log
// over the same directory, appending at the same time, never splits a line.
TEST(Consent, HeldLinesGoToTheirDaysFilesWhenWrittenOrWhenTheLogEnds) {
  test::TempDir dir;
  const auto day1 = dir / "2023-11-14.jsonl", day2 = dir / "2023-11-15.jsonl";
  const auto next_day = kT0 + std::chrono::hours(24);
  auto held = std::make_shared<AuditLog>(dir.path());
  held->hold_line(kT0, "{\"n\":1}\n");
  held->hold_line(next_day, "{\"n\":2}\n");
  held->hold_line(next_day, "{\"n\":3}\n");
  held->hold_line(kT0, "{\"n\":4}\n");
  EXPECT_FALSE(fs::exists(day1));
  held->write_held();
  EXPECT_EQ(lines_of(day1), (std::vector<std::string>{R"({"n":1})", R"({"n":4})"}));
  EXPECT_EQ(lines_of(day2), (std::vector<std::string>{R"({"n":2})", R"({"n":3})"}));
  held->write_held();  // nothing held: nothing written twice
  EXPECT_EQ(lines_of(day1).size(), 2u);

  const std::string long_line = "{\"note\":\"" + std::string(3000, 'h') + "\"}\n";
  AuditLog other(dir.path());
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(other.append({kT0, ConsentGranted{}, "p", "c", std::string(3000, 'o')}));
  });
  // Writes batches of ten, at i = 9, 19 and so on up to 199, so nothing is left held after the
  // loop while the other log appends single lines.
  for (int i = 0; i < 200; ++i) {
    held->hold_line(kT0, long_line);
    if (i % 10 == 9) held->write_held();
  }
  writer.join();
  held->hold_line(kT0, "{\"n\":5}\n");
  held.reset();  // the log's end writes what it holds
  auto lines = lines_of(day1);
  ASSERT_EQ(lines.size(), 2u + 200u + 200u + 1u);
  for (const auto& line : lines)
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
  EXPECT_EQ(lines.back(), R"({"n":5})");
}

// Makes statx fail with EPERM in this process from now on, as a filter of a container may;
// false when no filter can be installed.
bool refuse_statx() {
  // Loads the system call number and compares it with statx: a match runs the next instruction,
  // which returns EPERM, and anything else skips one instruction to the allow.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // The no-new-privileges flag must come first, since the kernel refuses a filter from an
  // unprivileged process without it. An installed filter can't be taken off again.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The day's file kept open between lines: one removed is noticed before the next line, which
// goes to a new file under the day's name (and so on each time it is removed); one moved away
// keeps receiving the lines. Lines appended at once and lines held for a turn alike, and the
// same where statx is refused (a child process under a filter).
TEST(Consent, LinesAfterTheDaysFileIsRemovedGoToANewOneAndAMovedFileKeepsThem) {
  struct Case {
    const char* name;
    bool held;
    bool move_away;
  };
  const Case cases[] = {{"removed, at once", false, false},
                        {"removed, held", true, false},
                        {"moved, at once", false, true},
                        {"moved, held", true, true}};
  auto run = [](const Case& c) {
    test::TempDir dir;
    const auto day = dir / "2023-11-14.jsonl", moved = dir / "moved.jsonl";
    AuditLog log(dir.path());
    // Both ways end with the line in the file before put returns, so the checks are the same for
    // held and immediate lines.
    auto put = [&](int n) {
      const std::string line = "{\"n\":" + std::to_string(n) + "}\n";
      if (c.held) {
        log.hold_line(kT0, line);
        log.write_held();
      } else {
        ASSERT_TRUE(log.append_line(kT0, line));
      }
    };
    auto lines = [](std::initializer_list<int> ns) {
      std::vector<std::string> out;
      for (int n : ns) out.push_back("{\"n\":" + std::to_string(n) + "}");
      return out;
    };
    put(1);
    put(2);
    if (c.move_away)
      fs::rename(day, moved);
    else
      fs::remove(day);
    put(3);
    put(4);
    if (c.move_away) {
      EXPECT_EQ(lines_of(moved), lines({1, 2, 3, 4}));
      EXPECT_FALSE(fs::exists(day));
      return;
    }
    EXPECT_EQ(lines_of(day), lines({3, 4}));
    fs::remove(day);  // the new file removed in its turn
    put(5);
    EXPECT_EQ(lines_of(day), lines({5}));
    fs::remove_all(dir.path());  // the directory too: made again
    put(6);
    put(7);
    EXPECT_EQ(lines_of(day), lines({6, 7}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", statx refused");
    // The filter lasts as long as the process, so each case gets its own child and the parent's
    // later tests keep a working statx.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit status: 77 when no filter could be installed, 78 when statx isn't
    // refused as expected, 1 for a failed check and 0 for success. It leaves through _exit so that
    // it neither runs the parent's exit handlers nor goes on to further tests.
    if (child == 0) {
      if (!refuse_statx()) ::_exit(77);
      struct statx sx {};
      // Proves the filter is in force before the case runs; otherwise a pass would say nothing
      // about the path without statx.
      if (::statx(AT_FDCWD, ".", 0, STATX_NLINK, &sx) == 0 || errno != EPERM) ::_exit(78);
      run(c);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so it fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace zelk::agent::consent
