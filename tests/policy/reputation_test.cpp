/*
 * Exercises the peer reputation store from its in-memory arithmetic to what it leaves on disk, and
 * ends with the version-string parser. Scoring cases feed events, or plant finished records, and
 * read back the score, tier and routing score. Persistence cases let a store go out of scope or
 * call flush, which brings the data to disk, and then inspect the result from outside or load it
 * into a second store. The path's extension picks between SQLite and JSON, so the same store calls
 * cover both backends. Log lines are checked as part of the behaviour.
 */
#include "policy/reputation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log_filter.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::policy::reputation {
namespace {

using namespace std::chrono_literals;

// Queries through the sqlite3 program in a separate process, so it sees only what the store has
// really put in the database. A failed query is recorded with its stderr but doesn't stop the
// test, and whatever output there was is still returned.
std::string sql(const std::filesystem::path& db, const std::string& query) {
  const auto out = test::run_process("/usr/bin/sqlite3", {db.string(), query});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

bool logged(const test::LogCapture& logs, std::string_view needle) {
  for (const auto& e : logs.entries())
    if (e.message.find(needle) != std::string::npos) return true;
  return false;
}

// No path is given, so the scoring tests need no temporary directory.
std::shared_ptr<ReputationStore> memory_store() {
  return ReputationStore::create({});
}

// Overload, the blacklist fields and avg_resp_ms keep their defaults; a test that needs them sets
// them on the returned record before planting it.
ReputationRecord record(std::string peer, std::uint32_t s, std::uint32_t f, DateTime first,
                        DateTime last) {
  ReputationRecord r;
  r.peer_id = std::move(peer);
  r.success = s;
  r.failure = f;
  r.first_seen = first;
  r.last_seen = last;
  return r;
}

TEST(Reputation, ScoresTiersAndWeights) {
  auto store = memory_store();
  // An unknown peer scores -1 rather than 0, and the lookup has to cope with a peer that has no
  // record.
  EXPECT_EQ(store->score("nobody"), -1.0f);
  EXPECT_EQ(store->tier("nobody"), ReputationTier::unknown);
  // 0.44 is 0.14 for standing plus the full 0.3 for latency, so a peer with no measurements isn't
  // penalised for being slow.
  EXPECT_FLOAT_EQ(store->routing_score("nobody"), 0.44f);

  test::LogCapture logs;
  store->add_success("peer-a", 1000);
  store->add_success("peer-a", 2000);
  auto a = store->get("peer-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->success, 2u);
  // The first sample is taken as it is, and later ones are blended in with weight 0.3: 0.7 * 1000
  // + 0.3 * 2000 = 1300.
  EXPECT_DOUBLE_EQ(*a->avg_resp_ms, 1300.0);
  EXPECT_LE(a->first_seen, a->last_seen);
  EXPECT_TRUE(logged(logs, "[reputation] +1 for peer-a... (score: 1.00)"));
  {
    // A sink whose filter leaves this target's info out: the success still counts, and no
    // line is made.
    std::vector<std::string> seen;
    // set_sink hands back the sink it replaces, here the one feeding logs. It must be restored
    // below, or the later logged() checks would find nothing.
    auto previous =
        log::set_sink([&](const log::Event& e) { seen.emplace_back(e.message); },
                      [](log::Level level, std::string_view target) {
                        return !(level == log::Level::info && target == "zelk_policy::reputation");
                      });
    store->add_success("peer-a", 1300);
    log::set_sink(previous);
    EXPECT_EQ(store->get("peer-a")->success, 3u);
    // A sample equal to the average leaves it at 1300; the tolerance is for floating-point
    // rounding in the blend.
    EXPECT_NEAR(*store->get("peer-a")->avg_resp_ms, 1300.0, 1e-9);
    EXPECT_TRUE(seen.empty());
  }

  // Two failures of a new peer: -2, then -4 and the blacklist.
  store->add_failure("abcdefghijklmnopqrstuvwxyz", "timeout");
  EXPECT_FALSE(store->get("abcdefghijklmnopqrstuvwxyz")->blacklisted);
  store->add_failure("abcdefghijklmnopqrstuvwxyz", "timeout");
  auto b = store->get("abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(b->blacklisted);
  EXPECT_EQ(b->blacklist_count, 1u);
  // The log cuts the peer id to its first 16 characters. The dots are added regardless of length,
  // as the peer-a line above shows.
  EXPECT_TRUE(
      logged(logs, "[reputation] -1 for abcdefghijklmnop... reason=\"timeout\" (score: -4.00)"));
  EXPECT_TRUE(logged(logs, "[reputation] BLACKLISTED: abcdefghijklmnop... (count: 1)"));
  // A further failure of a peer already blacklisted must neither move the timestamp nor raise the
  // count; both change only on entering the blacklist.
  const auto at = b->blacklisted_at;
  store->add_failure("abcdefghijklmnopqrstuvwxyz", "again");
  EXPECT_EQ(store->get("abcdefghijklmnopqrstuvwxyz")->blacklisted_at, at);
  EXPECT_EQ(store->get("abcdefghijklmnopqrstuvwxyz")->blacklist_count, 1u);
  EXPECT_EQ(store->tier("abcdefghijklmnopqrstuvwxyz"), ReputationTier::blacklisted);

  // Exactly at the threshold blacklists; overloads never do.
  for (int i = 0; i < 5; ++i) store->add_success("c", 10);
  for (int i = 0; i < 4; ++i) store->add_failure("c", "x");
  EXPECT_TRUE(store->get("c")->blacklisted);
  // An overload costs 0.5, so ten give -5, well below the threshold, yet the peer stays off the
  // blacklist. The check runs on a failure, so the single one that follows is enough.
  for (int i = 0; i < 10; ++i) store->add_overload("d");
  EXPECT_FLOAT_EQ(store->score("d"), -5.0f);
  EXPECT_FALSE(store->get("d")->blacklisted);
  store->add_failure("d", "x");
  EXPECT_TRUE(store->get("d")->blacklisted);

  // Decay by the half-life.
  const auto now = now_utc();
  // Thirty days in milliseconds.
  const auto half_life = std::chrono::milliseconds(2'592'000'000);
  // Decay counts from last_seen, not first_seen: one half-life since the last contact turns 8 into
  // 4, although the peer was first seen two half-lives ago. The tolerance absorbs the time that
  // passes between taking now and scoring.
  store->put_for_tests(record("e", 8, 0, now - 2 * half_life, now - half_life));
  EXPECT_NEAR(store->score("e"), 4.0f, 0.001f);
  store->put_for_tests(record("f", 8, 0, now - 3 * half_life, now - 2 * half_life));
  EXPECT_NEAR(store->score("f"), 2.0f, 0.001f);

  // Trust levels by successes and age.
  store->put_for_tests(record("g", 40, 0, now - 72h, now));
  EXPECT_EQ(store->tier("g"), ReputationTier::established);
  store->put_for_tests(record("h", 40, 0, now - 192h, now));
  EXPECT_EQ(store->tier("h"), ReputationTier::trusted);
  store->put_for_tests(record("i", 9, 0, now - 1000h, now));
  EXPECT_EQ(store->tier("i"), ReputationTier::probation);

  // Latency factors.
  const std::pair<double, float> factors[] = {{2000, 1.0f},  {16000, 0.75f}, {30000, 0.5f},
                                              {42000, 0.3f}, {48000, 0.2f},  {90000, 0.2f}};
  for (const auto& [avg, f] : factors) {
    auto r = record("j", 0, 0, now, now);
    r.avg_resp_ms = avg;
    store->put_for_tests(r);
    // A peer without successes contributes 0.14 for its standing, so only the latency share of 0.3
    // varies here.
    EXPECT_NEAR(store->routing_score("j"), 0.14f + 0.3f * f, 1e-5) << avg;
  }
  // The upper end of the range: full standing of 0.7 plus the full latency share of 0.3.
  auto trusted = record("k", 40, 0, now - 200h, now);
  trusted.avg_resp_ms = 800;
  store->put_for_tests(trusted);
  EXPECT_NEAR(store->routing_score("k"), 1.0f, 1e-6);
  // The lower end: a blacklisted peer gets nothing for standing and keeps only the latency floor,
  // 0.3 * 0.2 = 0.06.
  auto banned = record("l", 0, 9, now, now);
  banned.blacklisted = true;
  banned.avg_resp_ms = 100000;
  store->put_for_tests(banned);
  EXPECT_NEAR(store->routing_score("l"), 0.06f, 1e-6);
}

TEST(Reputation, SqliteRowsWalIndexAndIntegrity) {
  test::TempDir dir;
  // The test doesn't create the state directory, so the store has to make it before opening the
  // database.
  const auto db = dir / "state" / "zelk.db";
  {
    auto store = ReputationStore::create({db});
    store->add_success("peer-ok", 1500);
    store->add_failure("peer-bad", "x");
    store->add_failure("peer-bad", "y");
  }  // destruction flushes
  EXPECT_EQ(sql(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(
      sql(db, "SELECT name FROM sqlite_master WHERE type='index' AND name='reputation_last_seen'"),
      "reputation_last_seen\n");
  // An empty column is how the shell prints NULL: peer-ok has no blacklist_count because it was
  // never blacklisted. The last column is 1 for peer-bad, since failures carry no response time.
  EXPECT_EQ(sql(db,
                "SELECT peer_id, success, failure, blacklisted, blacklist_count, overload, "
                "avg_resp_ms IS NULL FROM reputation ORDER BY peer_id"),
            "peer-bad|0|2|1|1|0|1\npeer-ok|1|0|0||0|0\n");
  EXPECT_EQ(sql(db, "SELECT avg_resp_ms FROM reputation WHERE peer_id='peer-ok'"), "1500.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A row another writer added survives our saves (rows are updated in place).
  sql(db,
      "INSERT INTO reputation (peer_id, success, failure, first_seen, last_seen, blacklisted) "
      "VALUES ('other', 1, 0, 0, 0, 0)");
  // The blacklist survives a restart.
  {
    auto again = ReputationStore::create({db});
    EXPECT_EQ(again->tier("peer-bad"), ReputationTier::blacklisted);
    EXPECT_EQ(again->get("peer-ok")->avg_resp_ms, 1500.0);
    again->add_success("peer-ok", 500);
  }
  // peer-ok reaches 2 because the new success is added to the count loaded from the database, not
  // to a fresh record.
  EXPECT_EQ(sql(db, "SELECT peer_id, success FROM reputation ORDER BY peer_id"),
            "other|1\npeer-bad|0\npeer-ok|2\n");
}

TEST(Reputation, OldSchemaMigratesAndBadRowsAreKeptAside) {
  test::TempDir dir;
  const auto db = dir / "old.db";
  // The table has no overload column, which is what the migration has to add without losing the
  // row.
  sql(db,
      "CREATE TABLE reputation (peer_id TEXT PRIMARY KEY, success INTEGER NOT NULL, failure "
      "INTEGER NOT NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, blacklisted "
      "INTEGER NOT NULL, blacklisted_at INTEGER, blacklist_count INTEGER, avg_resp_ms REAL);"
      "INSERT INTO reputation VALUES ('old-peer', 3, 1, 1700000000000, 1700000001000, 1, "
      "1700000001000, 2, 12.5);");
  {
    test::LogCapture logs;
    auto store = ReputationStore::create({db});
    auto r = store->get("old-peer");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->overload, 0u);
    EXPECT_TRUE(r->blacklisted);
    EXPECT_EQ(r->blacklist_count, 2u);
    EXPECT_EQ(unix_millis(r->first_seen), 1700000000000);
    EXPECT_TRUE(logged(logs, "[reputation] loaded 1 record(s) from " + db.string() + " (sqlite)"));
  }
  // The shell prints name, type, not-null flag and default in that order, so the added column is a
  // NOT NULL integer defaulting to 0, which gives existing rows a value.
  EXPECT_NE(sql(db, "PRAGMA table_info(reputation)").find("overload|INTEGER|1|0"),
            std::string::npos);
  ASSERT_TRUE(open_db(db));  // a second migration finds the column and goes on

  // The count is unsigned in memory; a negative stored value has to load as 0 instead of wrapping
  // to a huge number.
  sql(db, "UPDATE reputation SET overload = -5");
  EXPECT_EQ(ReputationStore::create({db})->get("old-peer")->overload, 0u);

  // A row of the wrong type fails the whole load; the rows are kept in a table aside and the
  // next save starts a fresh table.
  sql(db,
      "INSERT INTO reputation (peer_id, success, failure, first_seen, last_seen, "
      "blacklisted) VALUES ('broken', 'many', 0, 0, 0, 0)");
  {
    test::LogCapture logs;
    auto store = ReputationStore::create({db});
    // The valid old-peer row is dropped from memory too, so no half-loaded state is ever used.
    EXPECT_FALSE(store->get("old-peer"));
    EXPECT_TRUE(logged(logs, "[reputation] sqlite load failed, starting fresh: "));
    store->add_success("new-peer", 5);
  }
  EXPECT_EQ(sql(db, "SELECT peer_id FROM reputation"), "new-peer\n");
  EXPECT_NE(sql(db,
                "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                "'reputation_corrupt_%'"),
            "");
}

TEST(Reputation, JsonFileFormAndLoading) {
  test::TempDir dir;
  const auto path = dir / "reputation.json";
  {
    auto store = ReputationStore::create({path});
    auto r = record("p1", 2, 0, from_unix_millis(1700000000000), from_unix_millis(1700000000123));
    r.avg_resp_ms = 1000;
    store->put_for_tests(r);
    store->schedule_save();
  }
  const std::string text = read_file(path).value();
  // Pins the exact bytes: key order, two-space indent, no final newline. Unset optional members
  // are left out instead of written as null, and a time on a whole second has no fraction.
  EXPECT_EQ(
      text,
      "[\n  {\n    \"peerId\": \"p1\",\n    \"success\": 2,\n    \"failure\": 0,\n    "
      "\"overload\": 0,\n    \"lastSeen\": \"2023-11-14T22:13:20.123Z\",\n    \"firstSeen\": "
      "\"2023-11-14T22:13:20Z\",\n    \"blacklisted\": false,\n    \"avgRespMs\": 1000.0\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Missing optional members, duplicates (the later wins), and a missing required one.
  ASSERT_TRUE(write_file_atomic(
      path,
      R"([{"peerId":"a","success":1,"failure":0,"lastSeen":"2024-01-01T00:00:00+02:00","blacklisted":false},
                                    {"peerId":"a","success":5,"failure":0,"lastSeen":"2024-01-01T00:00:00Z","blacklisted":false}])"));
  {
    test::LogCapture logs;
    const auto before = now_utc();
    auto store = ReputationStore::create({path});
    EXPECT_EQ(store->get("a")->success, 5u);
    EXPECT_EQ(store->get("a")->overload, 0u);
    // Without firstSeen the record takes the time of loading, hence not earlier than before.
    EXPECT_GE(store->get("a")->first_seen, before);
    // The count is of the entries read, so the duplicate peer is counted twice though one record
    // remains.
    EXPECT_TRUE(logged(logs, "[reputation] loaded 2 record(s) from " + path.string()));
  }
  const std::string bad = R"([{"peerId":"a","success":1,"failure":0,"blacklisted":false}])";
  ASSERT_TRUE(write_file_atomic(path, bad));
  {
    test::LogCapture logs;
    auto store = ReputationStore::create({path});
    EXPECT_TRUE(logged(logs, "[reputation] parse failed, starting fresh: "));
    EXPECT_TRUE(logged(logs, "missing field `lastSeen`"));
    // The unreadable file went aside before anything was written over it.
    EXPECT_FALSE(std::filesystem::exists(path));
    store->add_success("b", 1);
    store->flush();
  }
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("reputation.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()).value(), bad);
    }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(ReputationStore::create({path})->get("b"));
}

TEST(Reputation, SavesCopyAfterTheDelayOneAtATime) {
  test::TempDir dir;
  const auto path = dir / "rep.json";
  auto store = ReputationStore::create({path});
  for (int i = 0; i < 10; ++i) store->add_success("p" + std::to_string(i), 1);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing written on the caller's thread
  // Polls for at most 2.5 seconds, so a slow machine has time and a quick one doesn't wait for
  // nothing.
  for (int i = 0; i < 50 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  // The one saver copied after its delay, so all ten changes are in the file.
  auto saved = codec::from_json<std::vector<ReputationRecord>>(read_file(path).value());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 10u);

  // A change right before shutdown is flushed.
  store->add_failure("late", "x");
  // flush writes before it returns, so the file can be read at once without polling: the ten
  // earlier peers plus this one.
  store->flush();
  saved = codec::from_json<std::vector<ReputationRecord>>(read_file(path).value());
  EXPECT_EQ(saved->size(), 11u);
}

TEST(Reputation, BackendChoice) {
  // Only the exact, lower-case extension .db selects SQLite. A name that is just ".db" counts as a
  // dotfile without an extension.
  EXPECT_TRUE(uses_sqlite("x.db"));
  EXPECT_TRUE(uses_sqlite("/a/a.b.db"));
  EXPECT_FALSE(uses_sqlite(".db"));
  EXPECT_FALSE(uses_sqlite("x.DB"));
  EXPECT_FALSE(uses_sqlite("x.json"));
  EXPECT_FALSE(uses_sqlite("/a/.."));
}

TEST(Reputation, MissingDatabaseStartsQuietlyAndIsCreatedOnChange) {
  test::TempDir dir;
  const auto db = dir / "rep.db";
  test::LogCapture logs;
  auto store = ReputationStore::create({db});
  // A database that doesn't exist yet is a normal first start: no warning, and no empty file until
  // there is something to save.
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(db));
  store->add_overload("p");
  store->flush();
  EXPECT_EQ(sql(db, "SELECT peer_id, overload FROM reputation"), "p|1\n");
}

TEST(VersionTriple, Parsing) {
  // The text is split at dots, and parts after the third are ignored. Every leading lower-case v
  // is dropped, but V is not, so "V1" reads as 0. The first two parts must be whole numbers, with
  // a plus sign allowed: "2-beta" gives 0. The third takes its leading digits, so "7-rc" gives 7
  // but "+3" gives 0. A part too large for 32 bits, such as 4294967296, becomes 0 without spoiling
  // the others.
  const std::pair<const char*, VersionTriple> cases[] = {
      {"1.0.0", {1, 0, 0}},        {"v1.2.3", {1, 2, 3}},         {"vv4.5", {4, 5, 0}},
      {"2.10.7-rc.1", {2, 10, 7}}, {"1.x.3", {1, 0, 3}},          {"", {0, 0, 0}},
      {"V1.2.3", {0, 2, 3}},       {"1.2-beta", {1, 0, 0}},       {"+1.+2.3", {1, 2, 3}},
      {"1.2.+3", {1, 2, 0}},       {"4294967296.1.1", {0, 1, 1}}, {"1.2.99999999999", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_triple(text), want) << text;
}

}  // namespace
}  // namespace zelk::policy::reputation
