/*
 * Keeps a record per peer of successes, failures, overloads and response times, and turns it into
 * a score, a tier and a routing weight. Callers report events through the add methods, which
 * update the peer's entry in a sharded map and then schedule a save. A detached thread waits
 * briefly, copies the whole map and writes it to a SQLite table or a JSON file, chosen by the file
 * name. Loading happens once, in create, and content that cannot be read is logged and leaves the
 * store empty. The destructor flushes, so changes still waiting for a saver are written before the
 * store goes. Without a path the store lives in memory only.
 */
#include "policy/reputation.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_filter.h"

namespace zelk::policy::reputation {

namespace {

constexpr std::string_view kTarget = "zelk_policy::reputation";
// 30 days in milliseconds: 30 * 86,400,000. Used when the config gives no half-life.
constexpr std::int64_t kDefaultHalfLifeMs = 2'592'000'000;
// How long a saver thread waits before it writes, so that a burst of changes ends up in one write.
constexpr auto kSaveDelay = std::chrono::milliseconds(500);

// The order matters: read_rows reads these columns by index from 0 and save_sqlite binds them by
// number from 1. A column added or moved here has to be changed in both.
constexpr const char* kColumns =
    "peer_id, success, failure, first_seen, last_seen, blacklisted, blacklisted_at, "
    "blacklist_count, avg_resp_ms, overload";

std::string short_id(std::string_view peer) {
  return std::string(peer.substr(0, 16));
}

// The largest float prints as 39 digits, so with sign, point, two decimals and the terminator it
// still fits in 64 bytes.
std::string two_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

// Measured on the wall clock, so the result is negative when the given time lies in the future.
std::int64_t elapsed_ms(DateTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_utc() - since).count();
}

// A success counts 1, a failure -2 and an overload -0.5; the sum then halves for every half-life
// since the peer was last seen. With 10 successes, 2 failures and 4 overloads the base is 10 - 4 -
// 2 = 4, and after one idle half-life the score is 2. Negative scores shrink toward zero the same
// way: -6 becomes -3. The stored counters are not changed.
float decayed_score(const ReputationRecord& r, std::int64_t half_life_ms) {
  const float base = static_cast<float>(r.success) - 2.0f * static_cast<float>(r.failure) -
                     0.5f * static_cast<float>(r.overload);
  // A half-life of zero or less turns decay off, and it also keeps the division below from
  // dividing by zero.
  if (half_life_ms <= 0) return base;
  const double elapsed = static_cast<double>(elapsed_ms(r.last_seen));
  const auto factor =
      static_cast<float>(std::pow(2.0, -elapsed / static_cast<double>(half_life_ms)));
  return base * factor;
}

// One clock reading sets both dates, so a new peer has first_seen equal to last_seen.
ReputationRecord fresh_record(std::string_view peer) {
  ReputationRecord r;
  r.peer_id = std::string(peer);
  r.first_seen = r.last_seen = now_utc();
  return r;
}

// Dates outside what a DateTime holds (about ±292 years around 1970).
bool millis_representable(std::int64_t ms) {
  constexpr std::int64_t kLimit = 9'223'372'036'854;  // INT64_MAX nanoseconds in ms
  return ms > -kLimit && ms < kLimit;
}

std::string sqlite_error(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// A prepared statement of the raw API, finalized on scope exit.
struct RawStatement {
  sqlite3_stmt* stmt = nullptr;
  ~RawStatement() { sqlite3_finalize(stmt); }
};

// Reads the table strictly: a single row with a wrong column type fails the whole read, so load
// never works with part of the data. SQLite columns are dynamically typed, so the declared types
// alone do not rule out such rows.
Result<std::vector<ReputationRecord>> read_rows(sqlite::Database& db) {
  RawStatement q;
  const std::string sql = std::string("SELECT ") + kColumns + " FROM reputation";
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &q.stmt, nullptr) != SQLITE_OK)
    return Error(sqlite_error(db.handle()));
  std::vector<ReputationRecord> rows;
  for (;;) {
    const int rc = sqlite3_step(q.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error(sqlite_error(db.handle()));
    const auto type = [&](int c) { return sqlite3_column_type(q.stmt, c); };
    const auto i64 = [&](int c) { return sqlite3_column_int64(q.stmt, c); };
    const auto bad = [&](int c, const char* want) {
      return Error("invalid column type at index " + std::to_string(c) + ", expected " + want);
    };
    if (type(0) != SQLITE_TEXT) return bad(0, "TEXT");
    for (int c = 1; c <= 5; ++c)
      if (type(c) != SQLITE_INTEGER) return bad(c, "INTEGER");
    for (int c = 6; c <= 7; ++c)
      if (type(c) != SQLITE_INTEGER && type(c) != SQLITE_NULL) return bad(c, "INTEGER or NULL");
    if (type(8) != SQLITE_FLOAT && type(8) != SQLITE_INTEGER && type(8) != SQLITE_NULL)
      return bad(8, "REAL or NULL");
    ReputationRecord r;
    r.peer_id = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
    // The counters are narrowed from SQLite's 64-bit integers to the 32 bits the record holds.
    r.success = static_cast<std::uint32_t>(i64(1));
    r.failure = static_cast<std::uint32_t>(i64(2));
    // A date a DateTime cannot hold is replaced by the current time instead of failing the row; an
    // out-of-range blacklisted_at below is left empty.
    r.first_seen = millis_representable(i64(3)) ? from_unix_millis(i64(3)) : now_utc();
    r.last_seen = millis_representable(i64(4)) ? from_unix_millis(i64(4)) : now_utc();
    r.blacklisted = i64(5) != 0;
    if (type(6) == SQLITE_INTEGER && millis_representable(i64(6)))
      r.blacklisted_at = from_unix_millis(i64(6));
    if (type(7) == SQLITE_INTEGER) r.blacklist_count = static_cast<std::uint32_t>(i64(7));
    if (type(8) != SQLITE_NULL) r.avg_resp_ms = sqlite3_column_double(q.stmt, 8);
    // This column is lenient where the others are strict: a value that is not an integer, or is
    // zero or negative, reads as 0.
    r.overload = type(9) == SQLITE_INTEGER && i64(9) > 0 ? static_cast<std::uint32_t>(i64(9)) : 0;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Covers the database and the write-ahead log and shared-memory files SQLite keeps beside it. The
// chmod results are ignored, since the two side files need not exist.
void make_private(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0600);
}

// Writes (inserts or updates in place) every entry; rows of other peers stay.
Result<void> save_sqlite(const std::filesystem::path& path,
                         const std::vector<ReputationRecord>& rows) {
  auto db = open_db(path);
  if (!db) return db.error();
  make_private(path);
  // All rows go into one transaction, and commit is reached only after every row was stepped to
  // SQLITE_DONE.
  auto tx = db->begin("DEFERRED");
  if (!tx) return tx.error();
  // Declared after db and tx, so it is finalized before either of them is destroyed.
  RawStatement ins;
  const std::string sql = std::string("INSERT INTO reputation (") + kColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                          "ON CONFLICT(peer_id) DO UPDATE SET success = excluded.success, "
                          "failure = excluded.failure, first_seen = excluded.first_seen, "
                          "last_seen = excluded.last_seen, blacklisted = excluded.blacklisted, "
                          "blacklisted_at = excluded.blacklisted_at, "
                          "blacklist_count = excluded.blacklist_count, "
                          "avg_resp_ms = excluded.avg_resp_ms, overload = excluded.overload";
  sqlite3* h = db->handle();
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &ins.stmt, nullptr) != SQLITE_OK)
    return Error(sqlite_error(h));
  for (const auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(ins.stmt);
    sqlite3_bind_text(ins.stmt, 1, r.peer_id.data(), static_cast<int>(r.peer_id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins.stmt, 2, r.success);
    sqlite3_bind_int64(ins.stmt, 3, r.failure);
    sqlite3_bind_int64(ins.stmt, 4, unix_millis(r.first_seen));
    sqlite3_bind_int64(ins.stmt, 5, unix_millis(r.last_seen));
    sqlite3_bind_int64(ins.stmt, 6, r.blacklisted ? 1 : 0);
    // A reset keeps the old bindings, so an absent value has to be bound as NULL explicitly;
    // otherwise the row would be saved with the value of the peer before it. The same goes for the
    // two optional columns below.
    if (r.blacklisted_at)
      sqlite3_bind_int64(ins.stmt, 7, unix_millis(*r.blacklisted_at));
    else
      sqlite3_bind_null(ins.stmt, 7);
    if (r.blacklist_count)
      sqlite3_bind_int64(ins.stmt, 8, *r.blacklist_count);
    else
      sqlite3_bind_null(ins.stmt, 8);
    if (r.avg_resp_ms)
      sqlite3_bind_double(ins.stmt, 9, *r.avg_resp_ms);
    else
      sqlite3_bind_null(ins.stmt, 9);
    sqlite3_bind_int64(ins.stmt, 10, r.overload);
    if (sqlite3_step(ins.stmt) != SQLITE_DONE) return Error(sqlite_error(h));
  }
  return tx->commit();
}

Result<void> save_json(const std::filesystem::path& path,
                       const std::vector<ReputationRecord>& rows) {
  std::string text = protocol::write_reputation_list(rows);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return write_file_atomic(path, text, FileMode::private_);
}

// The path an unreadable store file is moved to, so that nothing overwrites it.
std::filesystem::path aside_path(const std::filesystem::path& path) {
  // The time in milliseconds is part of the name, so files moved aside at different times do not
  // replace one another.
  return path.string() + ".corrupt-" + std::to_string(unix_millis(now_utc()));
}

}  // namespace

// The state that savers need, held by shared_ptr from the store and from each running saver
// thread, so a detached thread never outlives the data it uses. Where both mutexes are needed,
// write_mutex is taken first and mutex second; mutex is not held during file work.
struct ReputationStore::Shared {
  std::optional<std::filesystem::path> path;
  ShardedMap<std::string, ReputationRecord> entries;

  std::mutex mutex;  // the save-pending mark and the saver bookkeeping
  std::condition_variable changed;
  bool save_pending = false;
  bool flushing = false;
  // Can exceed 1: save_pending is cleared when a write begins, so another saver may start while
  // the first is still writing.
  int active_savers = 0;
  std::uint64_t changes = 0;  // counted by schedule_save
  std::uint64_t saved = 0;    // the change count the last write covered

  std::mutex write_mutex;  // one writer at a time; each copies the entries when it begins

  // Writes a full copy of the entries and, on success, records which changes it covered. The path
  // must be set; schedule_save and flush check that before they get here.
  void write_now() {
    std::lock_guard write(write_mutex);
    std::uint64_t covering = 0;
    {
      std::lock_guard lock(mutex);
      // Both steps come before the entries are copied. The add methods change the entry first and
      // count the change after, so each counted change is in the copy. One that arrives later
      // finds the mark cleared and starts a new saver; at worst it is written twice, but it is not
      // missed.
      save_pending = false;
      covering = changes;
    }
    std::vector<ReputationRecord> rows;
    entries.for_each([&](const std::string&, const ReputationRecord& r) { rows.push_back(r); });
    std::error_code ec;
    // An error here is not reported on its own: if the directory is missing, the save below fails
    // and logs it.
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
    if (uses_sqlite(*path)) {
      if (auto done = save_sqlite(*path, rows); !done) {
        log::warn(kTarget, "[reputation] sqlite save failed: " + done.error().message());
        // Returning here leaves saved behind changes, which is how flush knows that a write is
        // still owed.
        return;
      }
    } else if (auto done = save_json(*path, rows); !done) {
      log::warn(kTarget, "[reputation] save failed: " + done.error().message());
      return;
    }
    std::lock_guard lock(mutex);
    if (covering > saved) saved = covering;
  }
};

// The table is indexed by the enum's numeric value, so its order must match the order of the
// enumerators. tier_weight depends on the same order.
std::string_view tier_text(ReputationTier tier) {
  static constexpr std::string_view kTexts[] = {"Unknown", "Probation", "Established", "Trusted",
                                                "Blacklisted"};
  return kTexts[static_cast<std::size_t>(tier)];
}

float tier_weight(ReputationTier tier) {
  static constexpr float kWeights[] = {0.14f, 0.35f, 0.56f, 0.7f, 0.0f};
  return kWeights[static_cast<std::size_t>(tier)];
}

// Looks only at the last extension, and case counts: "peers.db" is SQLite, while "peers.DB",
// "peers.db.bak" and a file named just ".db" are JSON.
bool uses_sqlite(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "db";
}

// Opens the database and brings the table to the current layout. Load and every SQLite save go
// through here, so each statement must be harmless when run again.
Result<sqlite::Database> open_db(const std::filesystem::path& path) {
  // SQLite takes paths as C strings, which end at the first NUL, so such a path could name a
  // different file.
  if (path.string().find('\0') != std::string::npos)
    return Error("path contains a NUL byte", Errc::invalid_data);
  auto db = sqlite::Database::open(path, sqlite::daemon_defaults());
  if (!db) return db.error();
  ZELK_TRY(db->exec(
      "CREATE TABLE IF NOT EXISTS reputation (peer_id TEXT PRIMARY KEY, success INTEGER NOT NULL, "
      "failure INTEGER NOT NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, "
      "blacklisted INTEGER NOT NULL, blacklisted_at INTEGER, blacklist_count INTEGER, "
      "avg_resp_ms REAL); CREATE INDEX IF NOT EXISTS reputation_last_seen ON "
      "reputation(last_seen DESC)"));
  // The CREATE above lacks the overload column, so new and older tables both get it here. On later
  // opens SQLite answers "duplicate column name", which means the work is done; any other error is
  // returned.
  if (auto added =
          db->exec("ALTER TABLE reputation ADD COLUMN overload INTEGER NOT NULL DEFAULT 0");
      !added && added.error().message().find("duplicate column name") == std::string::npos)
    return added.error();
  return db;
}

ReputationStore::ReputationStore(ReputationConfig config)
    : shared_(std::make_shared<Shared>()),
      half_life_ms_(config.half_life_ms.value_or(kDefaultHalfLifeMs)),
      thresholds_(config.thresholds.value_or(ReputationThresholds{})) {
  shared_->path = std::move(config.path);
}

std::shared_ptr<ReputationStore> ReputationStore::create(ReputationConfig config) {
  std::shared_ptr<ReputationStore> store(new ReputationStore(std::move(config)));
  store->load();
  return store;
}

// Blocks until running savers have finished and any change still owed has been tried once more.
ReputationStore::~ReputationStore() {
  flush();
}

// Fills the map from the configured file. It reports nothing to the caller: problems are logged
// and the store starts empty.
void ReputationStore::load() {
  if (!shared_->path) return;
  const std::filesystem::path& path = *shared_->path;
  std::error_code ec;

  // A file that does not exist yet is the normal first start, so nothing is logged.
  if (ec || !std::filesystem::exists(path, ec)) return;
  if (uses_sqlite(path)) {
    auto db = open_db(path);
    if (!db) {
      // The database is shared with other tables, so it stays where it is; saves fail the
      // same way and write nothing over it.
      log::warn(kTarget,
                "[reputation] sqlite load failed, starting fresh: " + db.error().message());
      return;
    }
    auto rows = read_rows(*db);
    if (!rows) {
      log::warn(kTarget,
                "[reputation] sqlite load failed, starting fresh: " + rows.error().message());
      // Keep the unreadable rows in a table of their own before saves write new ones.
      const std::string aside = "reputation_corrupt_" + std::to_string(unix_millis(now_utc()));
      // Index names are unique in the whole database, and a renamed table keeps its indexes. If
      // the index stayed, the CREATE INDEX IF NOT EXISTS in open_db would find the name taken and
      // leave the new table without one.
      if (auto moved = db->exec("DROP INDEX IF EXISTS reputation_last_seen; ALTER TABLE "
                                "reputation RENAME TO " +
                                aside);
          !moved)
        log::warn(kTarget, "[reputation] could not move the unreadable table aside: " +
                               moved.error().message());
      return;
    }
    for (auto& r : *rows) {
      // The key is copied out first because the record, which holds the same string, is moved in
      // the call below.
      std::string key = r.peer_id;
      shared_->entries.insert(std::move(key), std::move(r));
    }
    log::info(kTarget, "[reputation] loaded " + std::to_string(rows->size()) + " record(s) from " +
                           path.string() + " (sqlite)");
    return;
  }
  // Used for both read and parse failures of the JSON file, so that the next save does not replace
  // the unreadable content.
  const auto move_aside = [&] {
    std::error_code rename_ec;
    const auto aside = aside_path(path);
    std::filesystem::rename(path, aside, rename_ec);
    if (rename_ec)
      log::warn(kTarget,
                "[reputation] could not move " + path.string() + " aside: " + rename_ec.message());
  };
  auto text = read_file(path);
  if (!text) {
    log::warn(kTarget, "[reputation] load failed, starting fresh: " + text.error().message());
    move_aside();
    return;
  }
  auto parsed = protocol::read_reputation_list(*text);
  if (!parsed) {
    log::warn(kTarget, "[reputation] parse failed, starting fresh: " + parsed.error().message());
    move_aside();
    return;
  }
  for (auto& r : *parsed) {
    std::string key = r.peer_id;
    shared_->entries.insert(std::move(key), std::move(r));
  }
  log::info(kTarget, "[reputation] loaded " + std::to_string(parsed->size()) + " record(s) from " +
                         path.string());
}

std::optional<ReputationRecord> ReputationStore::get(std::string_view peer_id) const {
  return shared_->entries.get_cloned(peer_id);
}

std::vector<ReputationRecord> ReputationStore::all() const {
  std::vector<ReputationRecord> out;
  shared_->entries.for_each(
      [&](const std::string&, const ReputationRecord& r) { out.push_back(r); });
  return out;
}

// Schedules no save and is not counted as a change, so flush alone will not write the record.
void ReputationStore::put_for_tests(ReputationRecord record) {
  std::string key = record.peer_id;
  shared_->entries.insert(std::move(key), std::move(record));
}

// Starts a saver thread unless one is already waiting to write. Ten changes within the delay give
// one thread and one write, which covers all ten. Must be called after the entry was changed, as
// write_now relies on that order.
void ReputationStore::schedule_save() {
  if (!shared_->path) return;
  {
    std::lock_guard lock(shared_->mutex);
    // Counted even when a saver is already pending, so flush can tell whether a write covered this
    // change.
    ++shared_->changes;
    if (shared_->save_pending) return;
    shared_->save_pending = true;
    ++shared_->active_savers;
  }
  std::thread([shared = shared_] {
    {
      std::unique_lock lock(shared->mutex);
      // The predicate lets flush cut the delay short; a wakeup without flushing goes back to
      // waiting.
      shared->changed.wait_for(lock, kSaveDelay, [&] { return shared->flushing; });
    }
    shared->write_now();
    // The count drops only after the write has finished, so flush cannot go on while a saver is
    // still at work.
    std::lock_guard lock(shared->mutex);
    --shared->active_savers;
    shared->changed.notify_all();
  }).detach();
}

// Wakes the waiting savers, waits for them to finish, and writes once itself if changes remain
// uncovered, for example because a saver's write failed. A store that was loaded and not changed
// has 0 saved and 0 changes, and returns without writing.
void ReputationStore::flush() {
  if (!shared_->path) return;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->flushing = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->active_savers == 0; });
    shared_->flushing = false;
    if (shared_->saved >= shared_->changes) return;
  }
  shared_->write_now();
}

// Counts a success and updates the running average of the response time, in which the newest
// sample weighs 30%. The first latency is taken as it is: 100 ms followed by 200 ms gives 0.7 *
// 100 + 0.3 * 200 = 130 ms.
void ReputationStore::add_success(std::string_view peer_id, std::uint64_t latency_ms) {
  {
    const std::string key(peer_id);
    auto e = shared_->entries.entry(key);
    // An empty peer_id marks an entry that the lookup has just created, so it is filled in before
    // counting.
    if (e->peer_id.empty()) *e = fresh_record(peer_id);
    ++e->success;
    e->last_seen = now_utc();
    const double latency = static_cast<double>(latency_ms);
    e->avg_resp_ms = e->avg_resp_ms ? 0.7 * *e->avg_resp_ms + 0.3 * latency : latency;
  }
  // The score is looked up only for the log line, so neither is made when nobody reads it.
  if (log::enabled(log::Level::info, kTarget)) {
    const float s = score(peer_id);
    log::info(kTarget,
              "[reputation] +1 for " + short_id(peer_id) + "... (score: " + two_decimals(s) + ")");
  }
  schedule_save();
}

// Counts a failure and blacklists the peer when its score falls to the threshold or below. The
// score and count are copied out of the block, so logging happens after the entry handle is
// released.
void ReputationStore::add_failure(std::string_view peer_id, std::string_view reason) {
  float s = 0;
  std::optional<std::uint32_t> newly_blacklisted;
  {
    const std::string key(peer_id);
    auto e = shared_->entries.entry(key);
    if (e->peer_id.empty()) *e = fresh_record(peer_id);
    ++e->failure;
    e->last_seen = now_utc();
    // last_seen was set just above, so the decay factor is about 1 and the threshold is compared
    // with practically the undecayed sum.
    s = decayed_score(*e, half_life_ms_);
    // Only the step into the blacklist is counted and dated; further failures of a blacklisted
    // peer change neither blacklist_count nor blacklisted_at.
    if (s <= thresholds_.blacklist_score && !e->blacklisted) {
      e->blacklisted = true;
      e->blacklisted_at = now_utc();
      e->blacklist_count = e->blacklist_count.value_or(0) + 1;
      newly_blacklisted = *e->blacklist_count;
    }
  }
  log::warn(kTarget, "[reputation] -1 for " + short_id(peer_id) + "... reason=\"" +
                         std::string(reason) + "\" (score: " + two_decimals(s) + ")");
  if (newly_blacklisted)
    log::warn(kTarget, "[reputation] BLACKLISTED: " + short_id(peer_id) +
                           "... (count: " + std::to_string(*newly_blacklisted) + ")");
  schedule_save();
}

// Costs the peer a quarter of what a failure does. It does not blacklist by itself, but the lower
// sum counts when add_failure next checks the threshold.
void ReputationStore::add_overload(std::string_view peer_id) {
  float s = 0;
  {
    const std::string key(peer_id);
    auto e = shared_->entries.entry(key);
    if (e->peer_id.empty()) *e = fresh_record(peer_id);
    // Stops at the maximum, since wrapping to 0 would wipe out the whole penalty.
    if (e->overload < UINT32_MAX) ++e->overload;
    e->last_seen = now_utc();
    s = decayed_score(*e, half_life_ms_);
  }
  log::emit({log::Level::debug, kTarget,
             "[reputation] overload+1 for " + short_id(peer_id) + "... (score: " + two_decimals(s) +
                 ")"});
  schedule_save();
}

// An unknown peer scores -1. A known peer can reach the same value, so use get or tier to tell
// them apart.
float ReputationStore::score(std::string_view peer_id) const {
  auto e = shared_->entries.get(peer_id);
  if (!e) return -1.0f;
  return decayed_score(*e, half_life_ms_);
}

// Tests from the strictest case down. The blacklist flag wins over any number of successes, and a
// peer with enough successes but too short a history falls through to a lower tier. Unknown means
// either no record or too few successes for probation. Decay plays no part here.
ReputationTier ReputationStore::tier(std::string_view peer_id) const {
  auto e = shared_->entries.get(peer_id);
  if (!e) return ReputationTier::unknown;
  if (e->blacklisted) return ReputationTier::blacklisted;
  const std::int64_t age = elapsed_ms(e->first_seen);
  const auto& t = thresholds_;
  if (e->success >= t.trusted_min_success && age >= t.trusted_min_age_ms)
    return ReputationTier::trusted;
  if (e->success >= t.established_min_success && age >= t.established_min_age_ms)
    return ReputationTier::established;
  if (e->success >= t.probation_min_success) return ReputationTier::probation;
  return ReputationTier::unknown;
}

// Tier weight plus up to 0.3 for speed, which gives a range of 0.06 to 1.0. An established peer
// averaging 16,000 ms gets f = 1 - 0.5 * 0.5 = 0.75, so 0.56 + 0.225 = 0.785. A peer with no
// measured latency gets the full 0.3, and a blacklisted one keeps its latency share.
float ReputationStore::routing_score(std::string_view peer_id) const {
  const float w = tier_weight(tier(peer_id));
  float f = 1.0f;
  if (auto e = shared_->entries.get(peer_id); e && e->avg_resp_ms) {
    const double a = *e->avg_resp_ms;
    if (a <= 2000.0)
      f = 1.0f;
    else if (a <= 30000.0)
      f = 1.0f - 0.5f * static_cast<float>((a - 2000.0) / 28000.0);
    else
      f = std::max(0.5f - static_cast<float>((a - 30000.0) / 60000.0), 0.2f);
  }
  return w + 0.3f * f;
}

namespace {
// Accepts the part only as a whole number with an optional plus sign; anything else gives 0, so
// "2-rc" is 0 and not 2.
std::uint32_t whole_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the text is.
    // 4294967296 gives 0, not a wrapped value.
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

// Reads up to the first character that is not a digit, so a patch of "3-rc1" gives 3 and "rc1"
// gives 0. A number above 32 bits gives 0.
std::uint32_t leading_digits(std::string_view part) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(part[i] - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

// Never fails: missing or unreadable parts are 0. "v1.2.3-rc1" gives 1, 2, 3, "1.2" gives 1, 2, 0
// and "1.x.3" gives 1, 0, 3. Any number of leading "v" characters is skipped.
VersionTriple parse_version_triple(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::string_view parts[3];
  std::size_t count = 0;
  while (count < 3) {
    const auto dot = text.find('.');
    parts[count++] = text.substr(0, dot);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  VersionTriple v;
  if (count > 0) v.major = whole_part(parts[0]);
  if (count > 1) v.minor = whole_part(parts[1]);
  if (count > 2) v.patch = leading_digits(parts[2]);
  return v;
}

}  // namespace zelk::policy::reputation
