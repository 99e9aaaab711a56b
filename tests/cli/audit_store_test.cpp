// The audit store on a real zelk.db, checked from outside with the sqlite3 command-line tool.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "cli/daemon_support.h"
#include "cli/store.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

// The sqlite3 tool, found on PATH.
std::string sqlite3_tool() {
  // Without PATH only /usr/bin is searched. The view points into the environment's own memory, so
  // PATH must not be changed while the loop runs.
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  // Each round tries one entry and cuts it off. With "/a:/b" it tries /a/sqlite3, then /b/sqlite3;
  // no colon is left after that, so the view becomes empty and the loop ends.
  while (!path.empty()) {
    const auto colon = path.find(':');
    // For the last entry colon is npos, and substr then takes all that is left. An empty entry
    // gives the relative path "sqlite3", looked up in the current directory.
    const std::filesystem::path candidate =
        std::filesystem::path(path.substr(0, colon)) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return "/usr/bin/sqlite3";
}

// Runs SQL through the sqlite3 tool on the file; its standard output, trimmed of the last
// line end.
std::string sql(const std::filesystem::path& db, const std::string& statements) {
  // PATH is searched once per process, at the first call; later calls reuse the result.
  static const std::string tool = sqlite3_tool();
  // The tool is a process of its own, so it sees only what has been committed to the file. Rows
  // that the store still holds in its queue do not show here, which the tests of queued rows rely
  // on.
  auto out = test::run_process(tool, {db.string(), statements});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  // The tool separates columns with "|" and rows with line ends, which gives the expected texts
  // below their form.
  return out.out;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

constexpr const char* kColumns =
    "id|ts|direction|capability|ok|latency_ms|peer_id|caller_peer_id|session_id|gateway|"
    "user_id|error|stages_json|usage_json|task_id|parent_task_id";
constexpr const char* kIndexes = "audit_cap|audit_direction|audit_parent_task|audit_task|audit_ts";

std::string columns(const std::filesystem::path& db) {
  return sql(db, "SELECT group_concat(name, '|') FROM pragma_table_info('audit')");
}
// The LIKE filter leaves out the index that SQLite makes by itself for the primary key, whose name
// starts with "sqlite_". The inner ORDER BY makes the joined text independent of the order of
// creation.
std::string indexes(const std::filesystem::path& db) {
  return sql(db,
             "SELECT group_concat(name, '|') FROM (SELECT name FROM sqlite_master WHERE "
             "type='index' AND tbl_name='audit' AND name LIKE 'audit_%' ORDER BY name)");
}

TEST(AuditStore, FreshFileGetsSchemaWalAndPrivateMode) {
  test::TempDir dir;
  // Nothing has made the "state" directory yet, so opening the store has to create it.
  const auto path = dir / "state" / "zelk.db";
  {
    auto db = store::open_audit_db(path);
    ASSERT_TRUE(db) << db.error().message();
  }
  // WAL mode is recorded in the file itself, so the tool's separate connection reports it after
  // the store has closed.
  EXPECT_EQ(sql(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "3");
  EXPECT_EQ(sql(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(columns(path), kColumns);
  EXPECT_EQ(indexes(path), kIndexes);
  EXPECT_EQ(mode_of(path), 0600u);

  // Opening again changes nothing.
  const std::string schema = sql(path, "SELECT group_concat(sql, ';') FROM sqlite_master");
  // The result is a temporary, so the store opens and closes again within this line. Comparing the
  // stored SQL text afterwards would show any table or index that was added or made anew.
  ASSERT_TRUE(store::open_audit_db(path));
  EXPECT_EQ(sql(path, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "3");
}

TEST(AuditStore, OlderSchemasUpgradeAndKeepTheirRows) {
  struct Case {
    const char* name;
    int version;
    const char* usage_column;
  };
  // Version 1 has no usage_json column; version 2 has it as the last one. Both lack the task
  // columns, so the upgrade has to add three columns to the first and two to the second.
  for (const Case& c : {Case{"v1", 1, ""}, Case{"v2", 2, ", usage_json TEXT"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "zelk.db";
    // The INSERT names no columns, so it needs a value for each one: the version 2 row carries an
    // extra usage value to match its extra column.
    sql(path,
        std::string("CREATE TABLE audit (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, direction "
                    "TEXT NOT NULL, capability TEXT NOT NULL, ok INTEGER NOT NULL, latency_ms "
                    "INTEGER NOT NULL, peer_id TEXT, caller_peer_id TEXT, session_id TEXT, "
                    "gateway TEXT, user_id TEXT, error TEXT, stages_json TEXT") +
            c.usage_column +
            "); CREATE INDEX audit_ts ON audit(ts DESC); "
            "INSERT INTO audit VALUES ('old-row', 1700000000000, 'inbound', 'echo', 1, 12, "
            "NULL, 'PEER', NULL, NULL, NULL, NULL, '[{\"name\":\"run\",\"ms\":12}]'" +
            (c.version == 2 ? ", '{\"total_tokens\":5}'" : "") +
            "); PRAGMA user_version = " + std::to_string(c.version) + ";");

    auto db = store::open_audit_db(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(sql(path, "PRAGMA user_version"), "3");
    EXPECT_EQ(columns(path), kColumns);
    EXPECT_EQ(sql(path, "PRAGMA integrity_check"), "ok");
    // Only these two indexes are looked up after an upgrade; the full list is compared for a fresh
    // file in the test above.
    EXPECT_EQ(sql(path,
                  "SELECT name FROM sqlite_master WHERE name IN ('audit_task', "
                  "'audit_parent_task') ORDER BY name"),
              "audit_parent_task\naudit_task");

    auto row = store::get_audit(**db, "old-row");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->capability, "echo");
    EXPECT_EQ((*row)->caller_peer_id, "PEER");
    EXPECT_EQ((*row)->stages, (std::vector<store::CallStage>{{"run", 12}}));
    // A column added by the upgrade is NULL in old rows, which reads as no usage. The version 2
    // row had a value, and it must survive.
    EXPECT_EQ((*row)->usage.has_value(), c.version == 2);
  }
}

TEST(AuditStore, FailedUpgradeFailsTheOpenAndLeavesTheFile) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  // A file whose "audit" is a view: adding a column to it cannot work.
  sql(path,
      "CREATE TABLE other (x); CREATE VIEW audit AS SELECT x AS id FROM other; "
      "PRAGMA user_version = 1;");
  auto db = store::open_audit_db(path);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("upgrade audit schema"), std::string::npos)
      << db.error().message();
  // The version must not move when the upgrade fails, or the file would claim a schema it does not
  // have. The view must still be there as well, so nothing was replaced to make the open succeed.
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "1");
  EXPECT_EQ(sql(path, "SELECT type FROM sqlite_master WHERE name = 'audit'"), "view");
}

TEST(AuditStore, OpenFailuresNameThePath) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "zelk.db");  // a directory where the file goes
  auto db = store::open_audit_db(dir / "zelk.db");
  ASSERT_FALSE(db);
  // Only the prefix up to the path is fixed; SQLite's own reason follows the colon.
  EXPECT_EQ(db.error().message().rfind("open sqlite " + (dir / "zelk.db").string() + ": ", 0), 0u)
      << db.error().message();
}

TEST(AuditStore, RowsAreWrittenAndReadBack) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);

  auto full = store::AuditEntry::create(store::AuditDirection::inbound, "echo");
  // A fixed time lets the stored number and the JSON text be compared exactly: it is 1797210123456
  // ms since 1970.
  full.ts = *parse_rfc3339("2026-12-14T01:02:03.456Z");
  full.ok = true;
  full.latency_ms = 42;
  full.caller_peer_id = "CALLER";
  full.session_id = "s1";
  full.stages = {{"dial", 3}, {"execute", 39}};
  full.usage = nlohmann::json{{"total_tokens", 7}};
  full.task_id = "t1";
  // 301 characters, the last ones outside ASCII: 300 are kept.
  std::string long_error(298, 'x');
  long_error += "éü€";
  // The error text is passed beside the entry, not as a field of it. The returned id is the one
  // the entry already had, so callers can look the row up by either.
  const std::string id = store::push_audit(**db, full, long_error);
  EXPECT_EQ(id, full.id);
  // length and substr count characters, and substr counts from 1: position 298 is the last x,
  // followed by é and ü. Those two take two bytes each, so the 300 characters kept are 302 bytes;
  // a cut by bytes would give another result.
  EXPECT_EQ(
      sql(path, "SELECT length(error), substr(error, 298) FROM audit WHERE id = '" + id + "'"),
      "300|xéü");
  EXPECT_EQ(
      sql(path,
          "SELECT ts, direction, ok, stages_json, usage_json FROM audit WHERE id = '" + id + "'"),
      "1797210123456|inbound|1|[{\"name\":\"dial\",\"ms\":3},{\"name\":\"execute\",\"ms\":39}]|"
      "{\"total_tokens\":7}");

  auto bare = store::AuditEntry::create(store::AuditDirection::outbound, "cap");
  store::push_audit(**db, bare);
  // An entry without stages is stored as an empty JSON array, while missing usage and error are
  // NULL.
  EXPECT_EQ(
      sql(path, "SELECT stages_json, usage_json IS NULL, error IS NULL FROM audit WHERE id = '" +
                    bare.id + "'"),
      "[]|1|1");
  // The JSON form leaves out both fields: an empty list of stages is not written as [], nor
  // missing usage as null.
  const std::string bare_json = codec::to_json(**store::get_audit(**db, bare.id));
  EXPECT_EQ(bare_json.find("\"stages\""), std::string::npos) << bare_json;
  EXPECT_EQ(bare_json.find("\"usage\""), std::string::npos) << bare_json;

  auto back = store::get_audit(**db, id);
  ASSERT_TRUE(back && *back);
  // Fields that were not set, such as peerId and gateway, do not appear. The entry's own keys are
  // in camel case, but the usage object keeps the keys it was given.
  EXPECT_EQ(codec::to_json(**back),
            "{\"id\":\"" + id +
                "\",\"ts\":\"2026-12-14T01:02:03.456Z\",\"direction\":\"inbound\",\"capability\":"
                "\"echo\",\"ok\":true,\"latencyMs\":42,\"callerPeerId\":\"CALLER\",\"sessionId\":"
                "\"s1\",\"error\":\"" +
                std::string(298, 'x') + "éü" +
                "\",\"stages\":[{\"name\":\"dial\",\"ms\":3},{\"name\":\"execute\",\"ms\":39}],"
                "\"usage\":{\"total_tokens\":7},\"taskId\":\"t1\"}");

  // Written again under the same id: replaced, not added.
  full.latency_ms = 43;
  store::push_audit(**db, full);
  EXPECT_EQ(sql(path, "SELECT count(*), max(latency_ms) FROM audit WHERE id = '" + id + "'"),
            "1|43");

  auto listed = store::list_audit(**db, 50);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, bare.id);  // newest first
  // Finds the row by its task id, without knowing the row's own id.
  auto tree = store::audit_of_task(**db, "t1");
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ((*tree)->id, id);
}

TEST(AuditStore, OddStoredValuesReadLeniently) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  // Written by the tool, so the values reach the table without passing through the store, which
  // would not write such text itself.
  sql(path,
      "INSERT INTO audit (id, ts, direction, capability, ok, latency_ms, stages_json, usage_json) "
      "VALUES ('odd', 5, 'sideways', 'c', 7, 1, 'not json', '{broken')");
  auto row = store::get_audit(**db, "odd");
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().message());
  // Each odd value has its own fallback, so that one bad row does not make a read fail: an unknown
  // direction reads as outbound, any nonzero ok such as 7 as true, broken stages as an empty list
  // and broken usage as none.
  EXPECT_EQ((*row)->direction, store::AuditDirection::outbound);
  EXPECT_TRUE((*row)->ok);
  EXPECT_TRUE((*row)->stages.empty());
  EXPECT_FALSE((*row)->usage);
  EXPECT_EQ(format_rfc3339((*row)->ts), "1970-01-01T00:00:00.005Z");
}

TEST(AuditStore, ShortIdsMatchLiterally) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  // Some ids hold characters with a meaning in SQL's LIKE: the wildcards % and _, and the
  // backslash often used to escape them.
  for (const char* id : {"abcdef", "abcdefgh", "a%zzzz", "a_yyyy", "a\\xxxx"}) {
    auto e = store::AuditEntry::create(store::AuditDirection::local, "c");
    e.id = id;
    store::push_audit(**db, e);
  }
  struct Case {
    const char* query;
    const char* found;  // nullptr: none
  };
  // A query finds a row by its whole id or by the start of it. "abcdef" is also the start of
  // "abcdefgh", and the exact match wins. "_bc" would find "abcdef" if the underscore worked as a
  // wildcard, and "%" would match every id; taken literally, neither finds a row.
  for (const Case& c : {Case{"abcdefg", "abcdefgh"}, Case{"a%", "a%zzzz"}, Case{"a_", "a_yyyy"},
                        Case{"a\\", "a\\xxxx"}, Case{"%", nullptr}, Case{"_bc", nullptr},
                        Case{"abcdef", "abcdef"}, Case{"zz", nullptr}}) {
    SCOPED_TRACE(c.query);
    auto row = store::get_audit(**db, c.query);
    // A query that matches nothing is still a success: the outer value is set and the inner one
    // empty.
    ASSERT_TRUE(row) << row.error().message();
    if (c.found == nullptr) {
      EXPECT_FALSE(*row);
    } else {
      ASSERT_TRUE(*row);
      EXPECT_EQ((*row)->id, c.found);
    }
  }
}

TEST(AuditStore, PruneDeletesOnlyOlderRows) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  auto put = [&](const char* id, DateTime ts) {
    auto e = store::AuditEntry::create(store::AuditDirection::local, "c");
    e.id = id;
    e.ts = ts;
    store::push_audit(**db, e);
  };
  // Taken once, so that the three ages are measured from the same moment.
  const auto now = now_utc();
  put("ancient", now - std::chrono::hours(24 * 40));
  put("recent", now - std::chrono::hours(24 * 2));
  put("future", now + std::chrono::hours(1));

  // With 30 days the row of 40 days goes, and the row of 2 days stays.
  auto pruned = store::prune_audit(**db, 30);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(sql(path, "SELECT group_concat(id) FROM (SELECT id FROM audit ORDER BY id)"),
            "future,recent");
  // With 0 days the cutoff is the present: the row of 2 days goes as well, and only the one dated
  // an hour ahead stays.
  pruned = store::prune_audit(**db, 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(sql(path, "SELECT group_concat(id) FROM audit"), "future");
  // A cutoff before the calendar begins deletes nothing.
  pruned = store::prune_audit(**db, 4'000'000'000u);
  // 4,000,000,000 days are about 11 million years. If the cutoff wrapped round to a late date, the
  // remaining row would be deleted.
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0u);
}

TEST(AuditStore, UsageIsSummedPerCallerLargestFirst) {
  struct Case {
    const char* usage;
    std::uint64_t tokens;
  };
  // A total above 0 is used alone: 9 stays 9 although the input count is 100. With a total of 0
  // the parts are added, 5 + 7 = 12, and the input/output and prompt/completion names may be
  // mixed, 1 + 2 = 3. Negative numbers, fractions and usage that is not an object count as 0.
  for (const Case& c : {Case{R"({"total_tokens":0,"input_tokens":5,"output_tokens":7})", 12},
                        Case{R"({"prompt_tokens":3,"completion_tokens":4})", 7},
                        Case{R"({"input_tokens":1,"prompt_tokens":2})", 3},
                        Case{R"({"total_tokens":9,"input_tokens":100})", 9},
                        Case{R"({"total_tokens":-4,"input_tokens":-1,"output_tokens":2.5})", 0},
                        Case{R"("text")", 0}}) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(store::usage_tokens(nlohmann::json::parse(c.usage)), c.tokens);
  }

  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  // Stores one row for a caller; age_ms moves its time back from the moment of creation.
  auto put = [&](const char* caller, std::optional<nlohmann::json> usage,
                 store::AuditDirection direction = store::AuditDirection::inbound,
                 std::int64_t age_ms = 0) {
    auto e = store::AuditEntry::create(direction, "c");
    e.caller_peer_id = caller;
    e.usage = std::move(usage);
    e.ts = e.ts - std::chrono::milliseconds(age_ms);
    store::push_audit(**db, e);
  };
  // The two rows of A add up to 10 + 1 + 2 = 13, from a total in one and from parts in the other.
  put("A", nlohmann::json{{"total_tokens", 10}});
  put("A", nlohmann::json{{"prompt_tokens", 1}, {"completion_tokens", 2}});
  put("B", nlohmann::json{{"total_tokens", 100}});
  put("C", nlohmann::json("text"));  // counts 0, still listed
  put("D", std::nullopt);            // no usage: not listed
  put("E", nlohmann::json{{"total_tokens", 50}}, store::AuditDirection::outbound);
  put("F", nlohmann::json{{"total_tokens", 50}}, store::AuditDirection::inbound, 3'600'000);
  // This row is inbound and its time lies after the start of the window, so only its usage can
  // keep it out. Text that is not JSON leaves the caller unlisted without failing the query, while
  // C's valid JSON string lists C with 0.
  sql(path,
      "INSERT INTO audit (id, ts, direction, capability, ok, latency_ms, caller_peer_id, "
      "usage_json) VALUES ('broken', 9999999999999, 'inbound', 'c', 1, 0, 'G', '{x')");

  // The window is the last 60 seconds: the rows just stored are inside, and F, an hour old, is
  // outside.
  const std::int64_t since = unix_millis(now_utc()) - 60'000;
  auto usage = store::usage_by_caller_since(**db, since);
  ASSERT_TRUE(usage) << usage.error().message();
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"B", 100}, {"A", 13}, {"C", 0}};
  // The pairs are compared in order, so B with 100 has to come before A with 13. D, E, F and G
  // must be absent.
  EXPECT_EQ(*usage, expected);
}

// Rows queued for the background writer: every reader of the store sees them at once, a row
// queued again under its id replaces the first in queue order, rows queued from several
// threads all land, and the store's end writes what is still queued to the file.
TEST(AuditStore, QueuedRowsAreSeenByReadersAndWrittenBeforeClose) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  std::string first_id;
  {
    // The store lives only in this block; its end is the close that the checks after the block
    // depend on.
    auto db = store::open_audit_db(path);
    ASSERT_TRUE(db);
    auto e = store::AuditEntry::create(store::AuditDirection::inbound, "echo");
    e.caller_peer_id = "CALLER";
    e.usage = nlohmann::json{{"total_tokens", 5}};
    e.task_id = "task-1";
    first_id = store::queue_audit(**db, e, std::string(400, 'e'));
    EXPECT_EQ(first_id, e.id);

    // Read through each reader right after queueing.
    auto got = store::get_audit(**db, first_id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->error, std::string(300, 'e'));  // the same cut as push_audit
    auto of_task = store::audit_of_task(**db, "task-1");
    ASSERT_TRUE(of_task && *of_task);
    EXPECT_EQ((*of_task)->id, first_id);
    auto usage = store::usage_by_caller_since(**db, 0);
    ASSERT_TRUE(usage);
    ASSERT_EQ(usage->size(), 1u);
    EXPECT_EQ((*usage)[0], (std::pair<std::string, std::uint64_t>{"CALLER", 5}));

    // Queued twice under one id: the later row wins.
    e.latency_ms = 1;
    // Queued without an error text this time. The whole row is replaced, so the 300 characters
    // stored before are gone, as the check of error below shows.
    store::queue_audit(**db, e);
    e.latency_ms = 2;
    store::queue_audit(**db, e);
    got = store::get_audit(**db, first_id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->latency_ms, 2u);
    EXPECT_FALSE((*got)->error);

    // Four threads queue 250 rows each; flush_audit makes them visible to another process.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&db] {
        // Each entry needs an id of its own: a repeated id would replace a row, and the count
        // would fall below 4 * 250 = 1000.
        for (int i = 0; i < 250; ++i)
          store::queue_audit(**db,
                             store::AuditEntry::create(store::AuditDirection::outbound, "many"));
      });
    // All threads must have finished before the flush, since a row queued after it could be
    // missing from the count.
    for (auto& w : writers) w.join();
    // The count below is taken by another process, which cannot see the queue. The store's own
    // readers above needed no flush.
    store::flush_audit(**db);
    EXPECT_EQ(sql(path, "SELECT count(*) FROM audit WHERE capability = 'many'"), "1000");

    // Rows still queued when the store ends are written before it closes.
    for (int i = 0; i < 200; ++i)
      store::queue_audit(**db, store::AuditEntry::create(store::AuditDirection::local, "late"));
  }
  EXPECT_EQ(sql(path, "SELECT count(*) FROM audit WHERE capability = 'late'"), "200");
  // 1 row queued three times under one id, 1000 from the threads and 200 queued last make 1201.
  EXPECT_EQ(sql(path, "SELECT count(*) FROM audit"), "1201");
  EXPECT_EQ(sql(path, "PRAGMA integrity_check"), "ok");
}

// A row queued without waking the writer is still seen by every reader (each wakes the writer
// first), is written once the writer is woken, and is written before the store closes.
TEST(AuditStore, RowsQueuedUnwokenAreSeenAndWrittenOnceWoken) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  {
    auto db = store::open_audit_db(path);
    ASSERT_TRUE(db);
    // The writer is running and waits for rows.
    store::queue_audit(**db, store::AuditEntry::create(store::AuditDirection::local, "first"));
    // After the flush the first row is written, so the writer has already run once when the
    // unwoken rows arrive.
    store::flush_audit(**db);

    const std::string seen = store::queue_audit_unwoken(
        **db, store::AuditEntry::create(store::AuditDirection::outbound, "seen"));
    // No wake-up was sent for this row, so the lookup itself has to bring it out of the queue.
    auto got = store::get_audit(**db, seen);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->capability, "seen");

    store::queue_audit_unwoken(**db,
                               store::AuditEntry::create(store::AuditDirection::outbound, "woken"));
    store::wake_audit_writer(**db);
    const std::string woken = "SELECT count(*) FROM audit WHERE capability = 'woken'";
    // Polls the file from outside: a reader of the store would wake the writer and hide a wake-up
    // that did nothing.
    EXPECT_TRUE(daemon_test::wait_until([&] { return sql(path, woken) == "1"; }, 5s))
        << sql(path, woken);

    // Nothing wakes the writer for this row and nothing reads it, so only the closing of the store
    // can write it.
    store::queue_audit_unwoken(**db,
                               store::AuditEntry::create(store::AuditDirection::outbound, "last"));
  }
  // Sorted by name, not by the order of queueing, which is why "last" stands second.
  EXPECT_EQ(sql(path,
                "SELECT group_concat(capability, '|') FROM (SELECT capability FROM audit "
                "ORDER BY capability)"),
            "first|last|seen|woken");
}

// A burst: one row wakes the writer, the rows queued right after it wake nobody, and all of
// them still reach the file, in the order queued, without a reader or another wake-up.
TEST(AuditStore, RowsQueuedWhileTheWriterGathersNeedNoWakeUp) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  // A first row and a flush get the writer started, so that the burst meets one that is already
  // running.
  store::queue_audit(**db, store::AuditEntry::create(store::AuditDirection::local, "warm"));
  store::flush_audit(**db);
  // Give the writer time to go idle again after the flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // This is the only wake-up of the burst; the 19 rows after it must be picked up by the same run
  // of the writer.
  store::queue_audit(**db, store::AuditEntry::create(store::AuditDirection::outbound, "burst-0"));
  for (int i = 1; i < 20; ++i)
    store::queue_audit_unwoken(**db, store::AuditEntry::create(store::AuditDirection::outbound,
                                                               "burst-" + std::to_string(i)));
  const std::string burst = "SELECT count(*) FROM audit WHERE capability LIKE 'burst-%'";
  // The tool does the waiting, because a read through the store would wake the writer and make the
  // check pass for the wrong reason.
  ASSERT_TRUE(daemon_test::wait_until([&] { return sql(path, burst) == "20"; }, 5s))
      << sql(path, burst);
  // Builds "burst-0|burst-1|" and so on up to "burst-19", in the order of queueing.
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += (i ? "|burst-" : "burst-") + std::to_string(i);
  // The rowid grows as rows are inserted, so it shows the order of writing. Sorting by name would
  // put burst-10 before burst-2.
  EXPECT_EQ(sql(path,
                "SELECT group_concat(capability, '|') FROM (SELECT capability FROM audit WHERE "
                "capability LIKE 'burst-%' ORDER BY rowid)"),
            expected);
}

// A row the INSERT refuses is logged and lost on its own: the rows queued beside it in the
// same batch are still written.
TEST(AuditStore, QueuedRowThatFailsLosesOnlyItself) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  auto db = store::open_audit_db(path);
  ASSERT_TRUE(db);
  // A trigger stands in for a failing write: rows of capability "bad" are refused.
  sql(path,
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON audit WHEN NEW.capability = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // i % 10 == 3 holds for 3, 13, 23, 33 and 43: 5 rows are refused and 45 are left, with good rows
  // before and after each bad one.
  for (int i = 0; i < 50; ++i)
    store::queue_audit(**db, store::AuditEntry::create(store::AuditDirection::local,
                                                       i % 10 == 3 ? "bad" : "good"));
  // The flush has to return although some of the rows it waits for can never be written.
  store::flush_audit(**db);
  // RAISE(ABORT) undoes only the statement that failed and keeps its transaction open, so the
  // other rows can still be committed. A single group in the output also shows that no bad row got
  // in.
  EXPECT_EQ(sql(path, "SELECT capability, count(*) FROM audit GROUP BY capability"), "good|45");
}

}  // namespace
}  // namespace zelk::cli
