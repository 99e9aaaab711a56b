/*
 * Exercises how a SessionStore writes its sessions to disk and reads them back in two forms: an
 * SQLite table when the path has the extension .db, and a JSON array otherwise. The round-trip
 * tests save from one store and load into a second on the same path, so state held in memory
 * cannot hide a loss. Others write rows or text by hand to separate input that is tolerated from
 * input that makes the whole load yield nothing. The last test kills a child process in the middle
 * of its saves and expects a complete set of sessions on reload.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "agent/session/session_store.h"
#include "agent_fixtures.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelk::agent::session {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Changes only the path, whose extension then selects the stored form.
SessionSettings at_path(const fs::path& p) {
  SessionSettings s;
  s.sessions_path = p;
  return s;
}

// The role doubles as the text, and the fixed time keeps the saved JSON predictable enough to
// compare character by character.
HistoryEntry entry(const char* role) {
  return {role, nlohmann::json{{"text", role}}, fixtures::kT0};
}

// A session used now, with every persisted member filled.
SessionContext full_session(const std::string& id) {
  SessionContext s;
  s.session_id = id;
  s.client_peer_id = "peerA";
  s.capability_id = "echo";
  s.created_at = now_utc() - std::chrono::minutes(1);
  s.last_used_at = now_utc();
  s.history = {entry("user"), entry("assistant")};
  // Differs from the single assistant entry in the history, so a 3 after loading can only come
  // from the stored count.
  s.turn_count = 3;
  s.external_session_id = "ext-" + id;
  s.cap_cwd = "/work/" + id;
  return s;
}

// Reads the first column of the first row through a connection of its own, so it sees only what a
// store has committed.
std::int64_t query_int(const fs::path& db_path, const std::string& sql) {
  auto db = sqlite::Database::open(db_path).value();
  auto st = db.prepare(sql).value();
  EXPECT_TRUE(st.step().value());
  return st.column_int64(0);
}

std::vector<std::string> warnings(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries())
    if (e.level == log::Level::warn) out.push_back(e.message);
  return out;
}

TEST(SessionPersistence, WithoutAPathNothingIsWritten) {
  test::TempDir dir;
  SessionStore s({});
  s.get_or_create("a", "p", "c");
  s.save_all();
  s.load();
  s.schedule_persist();
  // Without a path, saving, loading, scheduling and ending must all leave the disk alone, while
  // the ended session is still gone from memory.
  s.end_session("a");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(s.len(), 0u);
}

TEST(SessionPersistence, TheExtensionChoosesTheForm) {
  EXPECT_TRUE(uses_sqlite("/x/zelk.db"));
  // The match is case-sensitive and looks at the last extension only: a.db.json counts as .json,
  // and a name that is just .db has no extension at all.
  for (const char* json_path : {"/x/zelk.DB", "/x/sessions", "/x/.db", "/x/a.db.json", "/x/.."})
    EXPECT_FALSE(uses_sqlite(json_path)) << json_path;
}

TEST(SessionPersistence, SessionsSurviveARestartInTheSqliteTable) {
  test::TempDir dir;
  // The state directory does not exist yet, so the first save has to create it.
  const fs::path db = dir / "state" / "zelk.db";
  {
    SessionStore s(at_path(db));
    s.load();  // nothing there yet: nothing created
    EXPECT_FALSE(fs::exists(db));
    for (const char* id : {"a", "b"}) s.get_or_create(id, "peerA", "echo");
    s.set_external_session_id("a", "ext-a");
    s.set_cap_cwd("a", "/work/a");
    s.touch_turn("a", "assistant", nullptr);
    // Writing through get_mut bypasses touch_turn, so no turn is counted here. The two assistant
    // entries give the count of 2 that is expected after the restart.
    s.get_mut("b")->history = {entry("assistant"), entry("user"), entry("assistant")};
    s.save_all();
  }
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sessions"), 2);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 0);
  // WAL mode is recorded in the database file, so a fresh connection reports what the store chose.
  auto conn = sqlite::Database::open(db).value();
  auto mode = conn.prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(mode.step().value());
  EXPECT_EQ(mode.column_text(0), "wal");

  SessionStore restarted(at_path(db));
  restarted.load();
  ASSERT_EQ(restarted.len(), 2u);
  auto a = restarted.get_cloned("a").value();
  EXPECT_EQ(a.external_session_id, "ext-a");
  EXPECT_EQ(a.cap_cwd, "/work/a");
  EXPECT_EQ(a.turn_count, 1u);
  EXPECT_EQ(restarted.get_cloned("b")->turn_count, 2u);  // derived from its history
  EXPECT_TRUE(restarted.get_cloned("b")->history.empty());
  EXPECT_TRUE(restarted.get_cloned("a")->inflight_task_ids.empty());

  restarted.save_all();  // after a restart the history is stored empty; the count survives
  auto again = sqlite::Database::open(db).value();
  auto rows = again.prepare("SELECT history_json, turn_count FROM sessions WHERE id = 'b'").value();
  ASSERT_TRUE(rows.step().value());
  EXPECT_EQ(rows.column_text(0), "[]");
  EXPECT_EQ(rows.column_int64(1), 2);
}

TEST(SessionPersistence, AnEmptyStoreEmptiesTheTableAndWritesAnEmptyArray) {
  test::TempDir dir;
  {
    SessionStore s(at_path(dir / "zelk.db"));
    s.get_or_create("a", "p", "c");
    s.save_all();
    s.remove("a");
    // The second save has to delete the row of the removed session; merely inserting or updating
    // the held ones would leave it behind.
    s.save_all();
  }
  EXPECT_EQ(query_int(dir / "zelk.db", "SELECT count(*) FROM sessions"), 0);
  SessionStore j(at_path(dir / "sub" / "sessions.json"));
  j.save_all();
  EXPECT_EQ(read_file(dir / "sub" / "sessions.json").value(), "[]");
  // No temporary file may remain beside the target once a save has succeeded.
  EXPECT_FALSE(fs::exists(dir / "sub" / "sessions.json.tmp"));
}

TEST(SessionPersistence, AnOldSixColumnTableIsMigratedOnOpen) {
  test::TempDir dir;
  const fs::path db = dir / "zelk.db";
  {
    auto old = sqlite::Database::open(db).value();
    // This table lacks external_session_id, turn_count and cap_cwd; adding those three makes the
    // nine columns counted below.
    ASSERT_TRUE(old.exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, client_peer_id TEXT NOT NULL, capability_id "
        "TEXT NOT NULL, created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, history_json "
        "TEXT NOT NULL);"));
    // ?1 appears twice, so one bound value fills both created_at and last_used_at. The current
    // time keeps the row from being dropped as expired.
    auto ins = old.prepare("INSERT INTO sessions VALUES ('old', 'p', 'c', ?1, ?1, ?2)").value();
    ASSERT_TRUE(ins.bind(1, unix_millis(now_utc())));
    // Null content and a timestamp with an offset must both be accepted, since the expected turn
    // count of 2 needs both entries.
    ASSERT_TRUE(ins.bind(
        2, std::string_view(
               R"([{"role":"assistant","content":"x","timestamp":"2023-11-14T22:13:20Z"},)"
               R"({"role":"assistant","content":null,"timestamp":"2023-11-14T22:13:21+02:00"}])")));
    ASSERT_TRUE(ins.run());
  }
  auto opened = open_sessions_db(db);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pragma_table_info('sessions')"), 9);
  EXPECT_TRUE(open_sessions_db(db));  // up to date: the migrations' duplicates are ignored

  SessionStore s(at_path(db));
  s.load();
  auto old = s.get_cloned("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->turn_count, 2u);
  EXPECT_EQ(old->external_session_id, std::nullopt);
  EXPECT_EQ(old->cap_cwd, std::nullopt);
}

// Writes raw rows into a table without the usual constraints, then loads them.
class SqliteRows : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path db = dir / "zelk.db";
  test::LogCapture logs;

  // Columns declared without a type or NOT NULL keep values as given, so a test can store NULL or
  // text where a number belongs.
  void SetUp() override {
    auto conn = sqlite::Database::open(db).value();
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE sessions (id, client_peer_id, capability_id, created_at, last_used_at, "
        "history_json, external_session_id, turn_count, cap_cwd)"));
  }
  // The values are pasted into the statement as SQL, so callers supply their own quotes and follow
  // the column order of SetUp.
  void insert(const std::string& values) {
    auto conn = sqlite::Database::open(db).value();
    ASSERT_TRUE(conn.exec("INSERT INTO sessions VALUES (" + values + ")"));
  }
  std::string now_ms() { return std::to_string(unix_millis(now_utc())); }
};

TEST_F(SqliteRows, OneBadRowLoadsNothing) {
  // These strings only label the case and pick which bad row is inserted: a NULL peer id, or text
  // as the creation time.
  for (const std::string bad : {"NULL, 'c'", "'p', 'c'"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(sqlite::Database::open(db).value().exec("DELETE FROM sessions"));
    // A valid row sits beside the bad one, so a length of 0 shows that the whole load was
    // abandoned and not just one row skipped.
    insert("'good', 'p', 'c', " + now_ms() + ", " + now_ms() + ", '[]', NULL, 0, NULL");
    if (bad.starts_with("NULL"))
      insert("'bad', NULL, 'c', 1, 1, '[]', NULL, 0, NULL");
    else
      insert("'bad', 'p', 'c', 'yesterday', 1, '[]', NULL, 0, NULL");
    logs.clear();
    SessionStore s(at_path(db));
    s.load();
    EXPECT_EQ(s.len(), 0u);
    auto w = warnings(logs);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("[session] sqlite load failed: ")) << w[0];
  }
  ASSERT_TRUE(sqlite::Database::open(db).value().exec("DELETE FROM sessions"));
  // A number as the external session id also fails the load. It was last used now, so age cannot
  // explain the empty store.
  insert("'bad', 'p', 'c', 1, " + now_ms() + ", '[]', 42, 0, NULL");
  SessionStore s(at_path(db));
  s.load();
  EXPECT_EQ(s.len(), 0u);
}

TEST_F(SqliteRows, LenientColumnsAndTurnCounts) {
  const std::string five =
      R"('[{"role":"assistant","content":1,"timestamp":"2023-11-14T22:13:20Z"},)"
      R"({"role":"assistant","content":1,"timestamp":"2023-11-14T22:13:20Z"},)"
      R"({"role":"assistant","content":1,"timestamp":"2023-11-14T22:13:20Z"},)"
      R"({"role":"assistant","content":1,"timestamp":"2023-11-14T22:13:20Z"},)"
      R"({"role":"assistant","content":1,"timestamp":"2023-11-14T22:13:20Z"}]')";
  const std::string t = now_ms();
  // A positive stored count wins: 3 is kept although the history holds five assistant entries.
  insert("'kept3', 'p', 'c', " + t + ", " + t + ", " + five + ", NULL, 3, 12");
  // Zero and the -2 below are not taken as counts; the assistant entries are counted instead,
  // which gives 5.
  insert("'zero', 'p', 'c', " + t + ", " + t + ", " + five + ", NULL, 0, NULL");
  insert("'negative', 'p', 'c', " + t + ", " + t + ", " + five + ", NULL, -2, NULL");
  // Neither the history nor the count can be used here, so the count ends at 0 while the session
  // and its other columns still load.
  insert("'text-count', 'p', 'c', " + t + ", " + t + ", 'not json', 'ext', 'many', '/w'");
  insert("'far', 'p', 'c', 9223372036854775807, " + t + ", '[]', NULL, 0, NULL");
  SessionStore s(at_path(db));
  // Taken before the load, so it is a lower bound for the time that replaces the unusable one in
  // the far row.
  const DateTime before = now_utc();
  s.load();
  EXPECT_EQ(s.len(), 5u);
  EXPECT_EQ(s.get_cloned("kept3")->turn_count, 3u);
  EXPECT_EQ(s.get_cloned("kept3")->cap_cwd, std::nullopt);  // a number is no directory
  EXPECT_EQ(s.get_cloned("zero")->turn_count, 5u);
  EXPECT_EQ(s.get_cloned("negative")->turn_count, 5u);
  auto text = s.get_cloned("text-count").value();
  EXPECT_EQ(text.turn_count, 0u);
  EXPECT_EQ(text.external_session_id, "ext");
  EXPECT_EQ(text.cap_cwd, "/w");
  EXPECT_GE(s.get_cloned("far")->created_at, before);  // out of range: the load time
  EXPECT_TRUE(warnings(logs).empty());
}

TEST(SessionPersistence, ExpiryAtLoadIsMeasuredInWholeMilliseconds) {
  test::TempDir dir;
  const DateTime load_time = fixtures::kT0;
  SessionSettings settings = at_path(dir / "zelk.db");
  // A session is dropped only when its age exceeds the limit: at 60,000 ms edge stays, at 60,001
  // ms older goes, and future, with an age of -5 ms, stays.
  settings.ttl = milliseconds(60'000);
  {
    SessionStore s(settings);
    // get_or_create stamps the session from this clock, so swapping it before each call sets that
    // session's age at load time.
    s.clock = [&] { return load_time - milliseconds(60'000); };
    s.get_or_create("edge", "p", "c");
    s.clock = [&] { return load_time - milliseconds(60'001); };
    s.get_or_create("older", "p", "c");
    s.clock = [&] { return load_time + milliseconds(5); };
    s.get_or_create("future", "p", "c");
    s.save_all();
  }
  SessionStore s(settings);
  s.clock = [&] { return load_time; };
  s.load();
  EXPECT_TRUE(s.get_cloned("edge"));
  EXPECT_FALSE(s.get_cloned("older"));
  EXPECT_TRUE(s.get_cloned("future"));
}

TEST(SessionPersistence, TheJsonFileForm) {
  test::TempDir dir;
  // Having no extension, this path selects the JSON form.
  const fs::path path = dir / "sessions";
  SessionContext s = full_session("a");
  s.created_at = fixtures::kT0;
  s.last_used_at = fixtures::kT0 + milliseconds(120);
  {
    SessionStore store(at_path(path));
    store.clock = [] { return fixtures::kT0; };
    // The ids x and y are placeholders; the next statement overwrites the whole session with the
    // prepared one.
    store.get_or_create("a", "x", "y");
    *store.get_mut("a") = s;
    store.get_or_create("b", "peerB", "chat");
    store.remove("b");
    store.save_all();
  }
  // Compares the exact text, so member order counts, and so does the time format: whole seconds
  // have no fraction, while 120 ms is written as .120.
  EXPECT_EQ(
      read_file(path).value(),
      R"([{"sessionId":"a","clientPeerId":"peerA","capabilityId":"echo","createdAt":"2023-11-14T22:13:20Z",)"
      R"("lastUsedAt":"2023-11-14T22:13:20.120Z","history":[{"role":"user","content":{"text":"user"},"timestamp":"2023-11-14T22:13:20Z"},)"
      R"({"role":"assistant","content":{"text":"assistant"},"timestamp":"2023-11-14T22:13:20Z"}],)"
      R"("turnCount":3,"externalSessionId":"ext-a","capCwd":"/work/a"}])");

  SessionStore loaded(at_path(path));
  // With the clock fixed at kT0 the session's age is -120 ms. Against the real clock it would be
  // measured from 2023.
  loaded.clock = [] { return fixtures::kT0; };
  loaded.load();
  auto a = loaded.get_cloned("a").value();
  EXPECT_EQ(a.turn_count, 3u);
  EXPECT_EQ(a.cap_cwd, "/work/a");
  EXPECT_TRUE(a.history.empty());
}

TEST(SessionPersistence, JsonFilesThatAreNotOneArrayOfSessionsLoadNothing) {
  test::TempDir dir;
  const fs::path path = dir / "sessions.json";
  const std::string now = format_rfc3339(now_utc());
  // The closing brace is left off so that each case can append members before ending the object.
  const std::string good =
      R"({"sessionId":"s","clientPeerId":"p","capabilityId":"c","createdAt":")" + now +
      R"(","lastUsedAt":")" + now + "\"";
  // An empty warning means that the load must log none; otherwise it is the start of the one
  // expected message.
  struct Case {
    std::string text;
    std::size_t loaded;
    std::string warning;
  };
  // Outer whitespace, a null external id and an unknown member are accepted. Missing members,
  // trailing text, a negative count and a repeated member fail as parse errors, and the byte 0xff,
  // which is not valid UTF-8, fails earlier as a read error.
  for (const Case& c :
       {Case{"[" + good + "}]", 1, ""},
        Case{"  [" + good + R"(,"externalSessionId":null,"extra":1}]  )", 1, ""},
        Case{"[" + good + "}, {\"sessionId\":\"t\"}]", 0, "[session] parse "},
        Case{"[" + good + "}] x", 0, "[session] parse "},
        Case{"[" + good + R"(,"turnCount":-1}])", 0, "[session] parse "},
        Case{"[" + good + R"(,"turnCount":1,"turnCount":2}])", 0, "[session] parse "},
        Case{"[\xff]", 0, "[session] read "}}) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the load opens it.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.text;
    test::LogCapture logs;
    SessionStore s(at_path(path));
    s.load();
    EXPECT_EQ(s.len(), c.loaded);
    auto w = warnings(logs);
    if (c.warning.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_TRUE(w[0].starts_with(c.warning + path.string() + " failed: ")) << w[0];
    }
  }
  // Two sessions with the same id are allowed, unlike a member repeated within one object.
  std::ofstream(path, std::ios::trunc)
      << "[" << good << R"(,"capCwd":"/one"},)" << good << R"(,"capCwd":"/two"}])";
  SessionStore s(at_path(path));
  s.load();
  EXPECT_EQ(s.get_cloned("s")->cap_cwd, "/two");  // the later entry wins
}

TEST(SessionPersistence, ABusyDatabaseFailsTheSaveAndKeepsTheLastOne) {
  test::TempDir dir;
  const fs::path db = dir / "zelk.db";
  SessionStore s(at_path(db));
  s.get_or_create("first", "p", "c");
  s.save_all();
  auto holder = sqlite::Database::open(db).value();
  // IMMEDIATE takes the write lock at once, without waiting for a first write, so the save below
  // is sure to meet it.
  auto tx = holder.begin("IMMEDIATE").value();  // another writer holds the lock past 1 s
  s.get_or_create("second", "p", "c");
  test::LogCapture logs;
  s.save_all();
  tx.rollback();
  auto w = warnings(logs);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("[session] sqlite save failed at " + db.string() + ": ")) << w[0];
  // Still one row: the earlier save is intact and "second" was not written.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sessions"), 1);
}

// A process killed while it saves never damages what an earlier save wrote: the stored form
// afterwards holds one complete snapshot.
class KilledDuringSave : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledDuringSave, LosesNoEarlierSessionAndLeavesNoCorruptFile) {
  // Shared by all rounds, so each later round starts from whatever the previous kill left on disk.
  test::TempDir dir;
  // The parameter is a file name, and its extension decides which form this run tests.
  const fs::path path = dir / GetParam();
  constexpr int kSessions = 400;
  // A fixed seed gives the same series of kill delays on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // The pipe lets the parent wait until the child has finished one full save; a kill before that
    // could leave fewer sessions without anything being wrong.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      SessionSettings settings = at_path(path);
      // All the sessions belong to one peer, so its limit has to allow all 400.
      settings.max_sessions_per_client = kSessions;
      SessionStore s(settings);
      for (int i = 0; i < kSessions; ++i) s.get_or_create("s" + std::to_string(i), "peer", "cap");
      s.get_mut("s0")->history = std::vector<HistoryEntry>(200, entry("assistant"));
      s.save_all();
      (void)::write(ready[1], "x", 1);
      // The loop has no exit, so the forked child never runs on into the parent's checks. The
      // changing count makes successive snapshots differ.
      for (std::uint32_t n = 0;; ++n) {  // saves until killed
        s.get_mut("s1")->turn_count = n;
        s.save_all();
      }
    }
    ::close(ready[1]);
    char byte;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // fails the test where it would otherwise block.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Waits 0 to 39 ms, so that the kills land at different points of a save.
    std::this_thread::sleep_for(milliseconds(rng() % 40));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures it is gone, along with any file locks it held, before the
    // files are loaded.
    int status = 0;
    ::waitpid(child, &status, 0);

    test::LogCapture logs;
    SessionStore after(at_path(path));
    after.load();
    EXPECT_TRUE(warnings(logs).empty()) << "round " << round;
    // Only the turn count of s1 changes between saves, so whichever snapshot survived must hold
    // all 400 sessions.
    EXPECT_EQ(after.len(), static_cast<std::size_t>(kSessions)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BothForms, KilledDuringSave,
                         ::testing::Values("zelk.db", "sessions.json"));

}  // namespace
}  // namespace zelk::agent::session
