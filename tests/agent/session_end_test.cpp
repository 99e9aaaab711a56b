/*
 * Checks which files vanish when a session is purged or ended, and when a delayed save reaches the
 * disk. The fixture points HOME at a temporary directory, so the workspaces and transcripts the
 * store looks for lie inside it. Purging deletes files but keeps the session in the store, while
 * ending also removes the session and writes the store before returning. The last two tests cover
 * the delayed save: its restart on a further change and its completion when the store is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "agent/session/session_store.h"
#include "core/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::session {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A temporary HOME with a store of sessions.
class SessionFiles : public ::testing::Test {
 protected:
  // The order of these members matters: home_env reads the path of home, so the directory must be
  // built first.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  SessionStore store{{}};

  fs::path workspace(const std::string& cap, const std::string& caller, const std::string& sid) {
    return home / ".zelk" / "agents" / cap / "callers" / caller / "sessions" / sid;
  }
};

TEST_F(SessionFiles, PurgeDeletesTheSessionsWorkspacesUnderEveryCapAndCaller) {
  store.get_or_create("s1", "peerA", "echo");
  for (const char* cap : {"echo", "chat"})
    for (const char* caller : {"tokA", "tokB"})
      touch(workspace(cap, caller, "s1") / "work" / "f.txt");
  touch(workspace("echo", "tokA", "s2") / "keep.txt");
  touch(workspace("chat", "tokC", "sessions-file") / "keep.txt");
  // The "x" is stripped by parent_path(), which leaves a regular file named s1 exactly where
  // tokC's workspace directory would be.
  touch(workspace("chat", "tokC", "x").parent_path() / "s1");  // a file in its place stays
  store.purge_session_files("s1");
  for (const char* cap : {"echo", "chat"})
    for (const char* caller : {"tokA", "tokB"})
      EXPECT_FALSE(fs::exists(workspace(cap, caller, "s1")));
  EXPECT_TRUE(fs::exists(workspace("echo", "tokA", "s2") / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(workspace("chat", "tokC", "s1")));
  EXPECT_TRUE(store.get_cloned("s1"));  // purging does not remove the session
}

TEST_F(SessionFiles, ALinkedWorkspaceIsUnlinkedAndItsTargetKept) {
  store.get_or_create("s1", "p", "c");
  touch(home / "elsewhere" / "precious.txt");
  fs::create_directories(workspace("echo", "tok", "x").parent_path());
  fs::create_directory_symlink(home / "elsewhere", workspace("echo", "tok", "s1"));
  store.purge_session_files("s1");
  // symlink_status looks at the link itself. Plain exists(path) follows it and would also be false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace("echo", "tok", "s1"))));
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "precious.txt"));
}

TEST_F(SessionFiles, TheOutsideAgentsTranscriptGoesWithTheSession) {
  store.get_or_create("s1", "p", "c");
  store.get_or_create("s2", "p", "c");
  // The transcript directory comes from this path with each slash turned into a dash: /home/a/b
  // gives -home-a-b.
  store.set_cap_cwd("s1", "/home/a/b");
  const fs::path transcript = home / ".claude" / "projects" / "-home-a-b" / "s1.jsonl";
  const fs::path other = home / ".claude" / "projects" / "-home-a-b" / "s2.jsonl";
  touch(transcript);
  touch(other);
  store.purge_session_files("s1");
  store.purge_session_files("s2");  // no working directory: no transcript to find
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(SessionFiles, NothingIsDeletedForUnknownIdsWithoutHomeOrForIdsThatAreNoPlainName) {
  touch(workspace("echo", "tok", "ghost") / "f");
  store.purge_session_files("ghost");
  EXPECT_TRUE(fs::exists(workspace("echo", "tok", "ghost")));

  store.get_or_create("s1", "p", "c");
  touch(workspace("echo", "tok", "s1") / "f");
  {
    test::ScopedEnv no_home("HOME", std::nullopt);
    store.purge_session_files("s1");
  }
  EXPECT_TRUE(fs::exists(workspace("echo", "tok", "s1")));

  // A caller-chosen id like ".." would name the directories above the workspaces.
  for (const char* id : {"..", "../..", ".", "a/../.."}) {
    // Each id is registered first, so it is the shape of the id and not its absence from the store
    // that must stop the deletion. From a sessions directory, ".." is the caller's directory and
    // "../.." is callers.
    store.get_or_create(id, "p", "c");
    store.purge_session_files(id);
  }
  EXPECT_TRUE(fs::exists(workspace("echo", "tok", "s1") / "f"));
  EXPECT_TRUE(fs::exists(home / ".zelk" / "agents"));
}

TEST_F(SessionFiles, EndingPurgesRemovesAndSavesAtOnce) {
  SessionSettings settings;
  settings.sessions_path = home / "sessions.json";
  SessionStore s(settings);
  s.end_session("never-held");  // still writes the store
  EXPECT_EQ(read_file(home / "sessions.json").value(), "[]");

  s.get_or_create("s1", "p", "c");
  s.get_or_create("s2", "p", "c");
  touch(workspace("echo", "tok", "s1") / "f");
  s.end_session("s1");
  EXPECT_FALSE(fs::exists(workspace("echo", "tok", "s1")));
  EXPECT_FALSE(s.get_cloned("s1"));
  // Read straight after end_session with no wait, so the save cannot be the delayed one.
  const std::string saved = read_file(home / "sessions.json").value();
  EXPECT_NE(saved.find("\"s2\""), std::string::npos);
  EXPECT_EQ(saved.find("\"s1\""), std::string::npos);
}

// When the file was last written, or none when it is missing.
std::optional<fs::file_time_type> written_at(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

TEST_F(SessionFiles, ABurstOfChangesIsSavedOnceHalfASecondAfterTheLast) {
  SessionSettings settings;
  settings.sessions_path = home / "sessions.json";
  SessionStore s(settings);
  s.get_or_create("s1", "p", "c");
  s.schedule_persist();
  std::this_thread::sleep_for(milliseconds(100));
  s.set_external_session_id("s1", "ext");  // schedules again
  const auto last_call = Clock::now();
  // Sleeps only what is left of 400 ms. By then at least 500 ms have passed since
  // schedule_persist, so a delay still counted from that first call would have run out.
  std::this_thread::sleep_for(milliseconds(400) - (Clock::now() - last_call));
  EXPECT_FALSE(fs::exists(home / "sessions.json")) << "saved before the delay ran out";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(home / "sessions.json") && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(Clock::now() - last_call, milliseconds(500));
  ASSERT_TRUE(fs::exists(home / "sessions.json"));
  EXPECT_NE(read_file(home / "sessions.json").value().find("\"ext\""), std::string::npos);
  const auto first_write = written_at(home / "sessions.json");
  // Longer than the half-second delay, so a second waiting save would have changed the write time
  // by now.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(written_at(home / "sessions.json"), first_write) << "the burst was saved twice";
}

TEST_F(SessionFiles, AWaitingSaveStillHappensWhenTheStoreGoes) {
  SessionSettings settings;
  settings.sessions_path = home / "zelk.db";
  {
    SessionStore s(settings);
    s.get_or_create("s1", "p", "c");
    // Nothing here calls save_all and the block ends well inside the delay, so the row read back
    // below must be written as s is destroyed.
    s.set_cap_cwd("s1", "/w");
  }
  SessionStore back(settings);
  back.load();
  EXPECT_EQ(back.get_cloned("s1")->cap_cwd, "/w");
}

}  // namespace
}  // namespace zelk::agent::session
