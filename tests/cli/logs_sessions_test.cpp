// `zelk logs` and the local subcommands of `zelk sessions` as the real binary over files in a
// temporary HOME; the transcript command's id and write helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cli/cmds/id_shortening.h"
#include "cli/daemon_support.h"

namespace zelk::daemon_test::logs_sessions_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One home goes through the states in order: no logs directory, a directory without a log file,
// then two logs to choose from. Each step builds on the files written before it.
TEST(LogsCommand, NewestLogFileTail) {
  test::TempDir home;
  const fs::path logs = home.path() / ".zelk" / "logs";
  auto r = run_zelk(home.path(), {"logs"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "(" + logs.string() + " does not exist)\n");
  // None of these three counts as a log file: the first has another extension, the second is a
  // dotfile with nothing before `.log`, and the third shows that the extension is compared with
  // case.
  write(logs / "a.jsonl", "x\n");
  write(logs / ".log", "x\n");
  write(logs / "b.LOG", "x\n");
  r = run_zelk(home.path(), {"logs"});
  EXPECT_EQ(r.out, "(no .log files)\n");
  write(logs / "old.log", "old\n");
  // A CRLF line and a last line without a newline. In the output below the carriage return is gone
  // and `three` ends with a newline.
  write(logs / "new.log", "one\r\ntwo\nthree");
  const auto t = fs::last_write_time(logs / "new.log");
  // The newest file is chosen by modification time. Two files written in quick succession can
  // carry the same time, so the older one is set back an hour.
  fs::last_write_time(logs / "old.log", t - std::chrono::hours(1));
  r = run_zelk(home.path(), {"logs", "--lines", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "== " + (logs / "new.log").string() + " ==\ntwo\nthree\n");
  // Zero lines is valid and leaves just the header with the file name.
  r = run_zelk(home.path(), {"logs", "--lines", "0"});
  EXPECT_EQ(r.out, "== " + (logs / "new.log").string() + " ==\n");
  r = run_zelk(home.path(), {"logs"});
  EXPECT_EQ(r.out, "== " + (logs / "new.log").string() + " ==\none\ntwo\nthree\n");

  // Following: appended bytes come out as they are.
  Child follower(home.path(), {"logs", "--follow", "--lines", "0"}, base_env(home.path()));
  ASSERT_TRUE(wait_until([&] { return follower.out().find("==") != std::string::npos; }, 10s));
  { std::ofstream(logs / "new.log", std::ios::app) << "abc"; }
  // The unfinished line must appear without waiting for its newline. The next append then
  // continues it directly, with nothing put between the two pieces.
  EXPECT_TRUE(wait_until([&] { return follower.out().ends_with(" ==\nabc"); }, 10s))
      << follower.out();
  { std::ofstream(logs / "new.log", std::ios::app) << "\nlast\n"; }
  EXPECT_TRUE(wait_until([&] { return follower.out().ends_with("abc\nlast\n"); }, 10s))
      << follower.out();
  follower.signal(SIGTERM);
}

// Each `log` query prints exactly what the command it stands for prints, with the same status.
TEST(LogCommand, EachQueryIsItsCommand) {
  Daemon d;
  const std::string api = d.url("");
  write(d.home() / ".zelk" / "logs" / "a.log", "one\ntwo\nthree\n");
  // The rows with --api send both commands to the same daemon; the reputation and raw rows are
  // given just the shared home.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"log", "calls", "--api", api}, {"trace", "--api", api}},
      {{"log", "calls", "--json", "--api", api}, {"trace", "--json", "--api", api}},
      {{"log", "calls", "abc123", "--api", api}, {"trace", "abc123", "--api", api}},
      {{"log", "sessions", "--api", api}, {"sessions", "list", "--api", api}},
      {{"log", "approvals", "--api", api}, {"approvals", "list", "--api", api}},
      {{"log", "reputation"}, {"reputation", "list"}},
      {{"log", "reputation", "12D3KooWNoSuchPeer"}, {"reputation", "show", "12D3KooWNoSuchPeer"}},
      {{"log", "raw", "-n", "2"}, {"logs", "--lines", "2"}},
  };
  for (const auto& [log_args, same_as] : cases) {
    auto got = run_zelk(d.home(), log_args);
    auto want = run_zelk(d.home(), same_as);
    // The status is compared with that of the other command and not with 0, so a query that finds
    // nothing, such as an unknown trace or peer, is covered whatever its status is.
    EXPECT_EQ(got.exit_code, want.exit_code) << log_args[1] << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << log_args[1];
    EXPECT_EQ(got.err, want.err) << log_args[1];
  }
  // Not one of them falls to the placeholder of unbuilt commands.
  EXPECT_EQ(run_zelk(d.home(), {"log", "raw"}).err.find("not available"), std::string::npos);
}

TEST(SessionsCommand, BridgeMapsAndWorkspaces) {
  test::TempDir home;
  auto r = run_zelk(home.path(), {"sessions", "bridges"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "No bridge has written session mappings yet.\n"
            "  Start one: zelk brindlex-bridge ...  or  zelk serve --bridge ...\n");
  // Both bridge directories hold a cx.json, so one id matches in two places. The second file is an
  // array instead of an object, and notes.txt has the wrong extension to count as a bridge.
  write(home.path() / ".zelk-codex-bridge" / "cx.json",
        R"({"abcdefghijk":"downstream-1","xyz":7})");
  write(home.path() / ".zelk-brindlex-bridge" / "cx.json", "[]");
  write(home.path() / ".zelk-brindlex-bridge" / "notes.txt", "{}");
  r = run_zelk(home.path(), {"sessions", "bridges"});
  // The name is padded to 30 columns, two letters and 28 spaces. The array file still counts as a
  // bridge, with 0 sessions, and `0min ago` holds because the files were written just now.
  EXPECT_NE(r.out.find("[brindlex-bridge] 1 bridge(s)\n  cx" + std::string(28, ' ') +
                       " sessions=0  modified 0min ago\n[codex-bridge] 1 bridge(s)\n"),
            std::string::npos)
      << r.out;
  r = run_zelk(home.path(), {"sessions", "bridges", "cx"});
  // Both ids are cut to 8 characters: `abcdefghijk` becomes `abcdefgh` and `downstream-1` becomes
  // `downstre`. The shorter `xyz` stays whole but gets the dots too, and the number 7, not being a
  // string, is shown as `?`.
  EXPECT_NE(r.out.find("  2 session mapping(s):\n    zelk=abcdefgh... → downstream=downstre...\n"
                       "    zelk=xyz... → downstream=?...\n"),
            std::string::npos)
      << r.out;
  // The other match is the array file, which holds no mappings.
  EXPECT_NE(r.out.find("  (empty)\n"), std::string::npos) << r.out;
  // An unknown id together with --reset must clear nothing: the next run still finds both files to
  // clear.
  r = run_zelk(home.path(), {"sessions", "bridges", "nope", "--reset"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "bridge not found: nope\nlist all: zelk sessions bridges\n");
  r = run_zelk(home.path(), {"sessions", "bridges", "--reset"});
  EXPECT_EQ(r.out, "✓ cleared 2 bridge session-map file(s)\n");

  // A session workspace: files sorted by name, the newest log tailed through tail(1).
  const fs::path ws =
      home.path() / ".zelk" / "agents" / "cap" / "callers" / "p" / "sessions" / "s1";
  write(ws / "b.txt", "1\n2\n3\n");
  write(ws / "Z.log", "old\n");
  fs::create_directories(ws / "sub");
  // Makes b.txt the newest file, so the tail below reads it. The choice goes by time and not by a
  // `.log` extension.
  fs::last_write_time(ws / "Z.log", fs::last_write_time(ws / "b.txt") - std::chrono::hours(1));
  r = run_zelk(home.path(), {"sessions", "files", "s1"});
  // Upper case sorts before lower case, so Z.log comes first. The sizes 4 and 6 are the bytes
  // written above.
  EXPECT_EQ(
      r.out, ws.string() + "\n  f          4  Z.log\n  f          6  b.txt\n  d " + [&] {
        // The size of a directory depends on the file system, so the expected text takes it from
        // lstat and formats it to the same ten columns as the file sizes.
        struct stat st {};
        ::lstat((ws / "sub").c_str(), &st);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%10lld", (long long)st.st_size);
        return std::string(buf);
      }() + "  sub\n");
  r = run_zelk(home.path(), {"sessions", "tail", "s1", "--n", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n3\n");
  r = run_zelk(home.path(), {"sessions", "tail", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no session directory for id=nope\n");
  // For `files` the missing session is reported on stdout, while `tail` above reports it on stderr
  // with status 1.
  r = run_zelk(home.path(), {"sessions", "files", "../etc"});
  EXPECT_NE(r.out.find("(no session directory found for id=../etc)"), std::string::npos);
}

TEST(TranscriptHelpers, ShortIdAndWriteContext) {
  using namespace zelk::cli::cmds::transcript;
  // Twelve characters is the limit: an id of exactly 12 stays whole and the 13th character is
  // dropped. A missing id stays missing and does not become an empty string.
  EXPECT_EQ(short_id(std::string_view("abcdefghijkl")), "abcdefghijkl");
  EXPECT_EQ(short_id(std::string_view("abcdefghijklm")), "abcdefghijkl");
  EXPECT_EQ(short_id(std::nullopt), std::nullopt);
  // A default error_code means success and gives a good result. A set one becomes an error whose
  // message names the path that was being written.
  EXPECT_TRUE(with_write_context(std::error_code(), "/x"));
  auto failed = with_write_context(std::make_error_code(std::errc::permission_denied), "/x/y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write /x/y: Permission denied");
}

}  // namespace
}  // namespace zelk::daemon_test::logs_sessions_test
