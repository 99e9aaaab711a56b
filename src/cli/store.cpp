#include "cli/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "codec/codec.h"
#include "core/env.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/uuid.h"

namespace zelk::cli::store {

using codec::field;

ZELK_DEFINE_STRUCT(CallStage, "CallStage", field("name", &CallStage::name),
                   field("ms", &CallStage::ms));

ZELK_DEFINE_WORDS(AuditDirection, "AuditDirection", {AuditDirection::local, "local"},
                  {AuditDirection::outbound, "outbound"}, {AuditDirection::inbound, "inbound"},
                  {AuditDirection::gateway, "gateway"});

ZELK_DEFINE_STRUCT(AuditEntry, "AuditEntry", field("id", &AuditEntry::id),
                   field("ts", &AuditEntry::ts), field("direction", &AuditEntry::direction),
                   field("capability", &AuditEntry::capability), field("ok", &AuditEntry::ok),
                   field("latencyMs", &AuditEntry::latency_ms),
                   field("peerId", &AuditEntry::peer_id),
                   field("callerPeerId", &AuditEntry::caller_peer_id),
                   field("sessionId", &AuditEntry::session_id),
                   field("gateway", &AuditEntry::gateway), field("userId", &AuditEntry::user_id),
                   field("error", &AuditEntry::error),
                   field("stages", &AuditEntry::stages).or_default().skip_empty(),
                   field("usage", &AuditEntry::usage), field("taskId", &AuditEntry::task_id),
                   field("parentTaskId", &AuditEntry::parent_task_id));

namespace {

constexpr const char* kLogTarget = "zelk::api::state";

constexpr std::string_view kCreateBatch =
    "CREATE TABLE IF NOT EXISTS audit ("
    " id TEXT PRIMARY KEY,"
    " ts INTEGER NOT NULL,"
    " direction TEXT NOT NULL,"
    " capability TEXT NOT NULL,"
    " ok INTEGER NOT NULL,"
    " latency_ms INTEGER NOT NULL,"
    " peer_id TEXT,"
    " caller_peer_id TEXT,"
    " session_id TEXT,"
    " gateway TEXT,"
    " user_id TEXT,"
    " error TEXT,"
    " stages_json TEXT,"
    " usage_json TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS audit_ts ON audit(ts DESC);"
    "CREATE INDEX IF NOT EXISTS audit_cap ON audit(capability);"
    "CREATE INDEX IF NOT EXISTS audit_direction ON audit(direction);";

// Adding a column that is already there is the one upgrade failure that is expected (a
// fresh table already has usage_json; a half-upgraded file may have more).
bool is_duplicate_column(const Error& e) {
  return e.message().find("duplicate column name") != std::string::npos;
}

Result<void> add_column(sqlite::Database& db, std::string_view sql) {
  auto done = db.exec(sql);
  if (!done && !is_duplicate_column(done.error())) return done.error().context(sql);
  return {};
}

Result<void> upgrade_schema(sqlite::Database& db) {
  auto tx = db.begin("IMMEDIATE");
  if (!tx) return tx.error();
  std::int64_t version = 0;
  {
    auto st = db.prepare("PRAGMA user_version");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    if (*row) version = st->column_int64(0);
  }
  if (version <= 0) ZELK_TRY(db.exec(kCreateBatch));
  if (version <= 1) ZELK_TRY(add_column(db, "ALTER TABLE audit ADD COLUMN usage_json TEXT"));
  if (version <= 2) {
    ZELK_TRY(add_column(db, "ALTER TABLE audit ADD COLUMN task_id TEXT"));
    ZELK_TRY(add_column(db, "ALTER TABLE audit ADD COLUMN parent_task_id TEXT"));
    ZELK_TRY(db.exec("CREATE INDEX IF NOT EXISTS audit_parent_task ON audit(parent_task_id)"));
    ZELK_TRY(db.exec("CREATE INDEX IF NOT EXISTS audit_task ON audit(task_id)"));
  }
  ZELK_TRY(db.exec("PRAGMA user_version = " + std::to_string(kAuditSchemaVersion)));
  return tx->commit();
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

std::optional<std::string> optional_text(const sqlite::Statement& row, int column) {
  if (row.column_type(column) == sqlite::ColumnType::null) return std::nullopt;
  return row.column_text(column);
}

Result<std::string> required_text(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::text)
    return Error("audit column " + std::to_string(column) + ": expected text", Errc::invalid_data);
  return row.column_text(column);
}

Result<std::int64_t> required_int(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::integer)
    return Error("audit column " + std::to_string(column) + ": expected an integer",
                 Errc::invalid_data);
  return row.column_int64(column);
}

AuditDirection direction_of(std::string_view text) {
  if (text == "local") return AuditDirection::local;
  if (text == "inbound") return AuditDirection::inbound;
  if (text == "gateway") return AuditDirection::gateway;
  return AuditDirection::outbound;
}

Result<std::optional<AuditEntry>> first_row(sqlite::Statement& st) {
  auto row = st.step();
  if (!row) return row.error();
  if (!*row) return std::optional<AuditEntry>();
  auto entry = AuditEntry::from_row(st);
  if (!entry) return entry.error();
  return std::optional<AuditEntry>(std::move(*entry));
}

// A LIKE pattern that matches texts starting with `prefix` literally ('\' escapes).
std::string like_prefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::uint64_t non_negative(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

}  // namespace

std::string_view as_string(AuditDirection direction) {
  switch (direction) {
    case AuditDirection::local:
      return "local";
    case AuditDirection::inbound:
      return "inbound";
    case AuditDirection::gateway:
      return "gateway";
    case AuditDirection::outbound:
      break;
  }
  return "outbound";
}

AuditEntry AuditEntry::create(AuditDirection direction, std::string capability) {
  AuditEntry e;
  e.id = uuid::v4();
  e.ts = now_utc();
  e.direction = direction;
  e.capability = std::move(capability);
  return e;
}

Result<AuditEntry> AuditEntry::from_row(const sqlite::Statement& row) {
  AuditEntry e;
  auto id = required_text(row, 0);
  if (!id) return id.error();
  e.id = std::move(*id);
  auto ts = required_int(row, 1);
  if (!ts) return ts.error();
  // Milliseconds far outside the calendar's range read as now.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  e.ts = (*ts > kMaxMs || *ts < -kMaxMs) ? now_utc() : from_unix_millis(*ts);
  auto dir = required_text(row, 2);
  if (!dir) return dir.error();
  e.direction = direction_of(*dir);
  auto cap = required_text(row, 3);
  if (!cap) return cap.error();
  e.capability = std::move(*cap);
  auto ok = required_int(row, 4);
  if (!ok) return ok.error();
  e.ok = *ok != 0;
  auto latency = required_int(row, 5);
  if (!latency) return latency.error();
  e.latency_ms = static_cast<std::uint64_t>(*latency);
  e.peer_id = optional_text(row, 6);
  e.caller_peer_id = optional_text(row, 7);
  e.session_id = optional_text(row, 8);
  e.gateway = optional_text(row, 9);
  e.user_id = optional_text(row, 10);
  e.error = optional_text(row, 11);
  if (auto stages = codec::from_json<std::vector<CallStage>>(optional_text(row, 12).value_or("")))
    e.stages = std::move(*stages);
  if (auto usage = optional_text(row, 13)) {
    auto parsed = nlohmann::json::parse(*usage, nullptr, false);
    if (!parsed.is_discarded()) e.usage = std::move(parsed);
  }
  e.task_id = optional_text(row, 14);
  e.parent_task_id = optional_text(row, 15);
  return e;
}

std::filesystem::path audit_db_path() {
  return core::zelk_home() / "zelk.db";
}

Result<SharedAuditDb> open_audit_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error("create dir for " + path.parent_path().string() + ": " + ec.message());
  }
  auto db = sqlite::Database::open(path, sqlite::daemon_defaults());
  if (!db) return db.error().context("open sqlite " + path.string());
  ZELK_TRY(upgrade_schema(*db).context("upgrade audit schema"));
  ::chmod(path.c_str(), 0600);  // failure ignored: the file stays usable
  return std::make_shared<AuditDb>(std::move(*db));
}

// A row ready for the INSERT: the entry with its stages and usage already in text. Outside
// the anonymous namespace: the queue (a member type of AuditDb) holds them.
struct AuditRow {
  AuditEntry entry;
  std::string stages;
  std::optional<std::string> usage;
};

namespace {

AuditRow audit_row(AuditEntry entry, std::optional<std::string> error_text) {
  if (error_text) entry.error = first_chars(*error_text, 300);
  AuditRow row{std::move(entry), {}, std::nullopt};
  row.stages = codec::to_json(row.entry.stages);
  if (row.entry.usage) row.usage = row.entry.usage->dump();
  return row;
}

// Runs the INSERT for one row; the caller holds `db.mutex`.
Result<void> insert_audit_row(AuditDb& db, const AuditRow& row) {
  if (!db.insert_row) {
    auto prepared = db.db.prepare(
        "INSERT OR REPLACE INTO audit (id, ts, direction, capability, ok, latency_ms, peer_id, "
        "caller_peer_id, session_id, gateway, user_id, error, stages_json, usage_json, "
        "task_id, parent_task_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?14, ?15, ?16)");
    if (!prepared) return prepared.error();
    db.insert_row.emplace(std::move(*prepared));
  }
  // Every parameter is bound again below; the reset after the run ends the statement's
  // hold on the database.
  auto* st = &*db.insert_row;
  struct ResetAfter {
    sqlite::Statement* st;
    ~ResetAfter() { st->reset(); }
  } reset_after{st};
  const AuditEntry& entry = row.entry;
  ZELK_TRY(st->bind(1, std::string_view(entry.id)));
  ZELK_TRY(st->bind(2, unix_millis(entry.ts)));
  ZELK_TRY(st->bind(3, as_string(entry.direction)));
  ZELK_TRY(st->bind(4, std::string_view(entry.capability)));
  ZELK_TRY(st->bind(5, std::int64_t{entry.ok ? 1 : 0}));
  ZELK_TRY(st->bind(6, static_cast<std::int64_t>(entry.latency_ms)));
  ZELK_TRY(st->bind(7, entry.peer_id));
  ZELK_TRY(st->bind(8, entry.caller_peer_id));
  ZELK_TRY(st->bind(9, entry.session_id));
  ZELK_TRY(st->bind(10, entry.gateway));
  ZELK_TRY(st->bind(11, entry.user_id));
  ZELK_TRY(st->bind(12, entry.error));
  ZELK_TRY(st->bind(13, std::string_view(row.stages)));
  ZELK_TRY(st->bind(14, row.usage));
  ZELK_TRY(st->bind(15, entry.task_id));
  ZELK_TRY(st->bind(16, entry.parent_task_id));
  return st->run();
}

void write_audit_row(AuditDb& db, const AuditRow& row) {
  if (auto done = insert_audit_row(db, row); !done)
    log::warn(kLogTarget, "[audit] push failed: " + done.error().message());
}

// Several rows in one transaction (one WAL commit instead of one per row). When the
// transaction cannot be opened or committed, each row is written on its own instead, so a
// row is lost only for a failure of its own.
void write_audit_batch(AuditDb& db, const std::vector<AuditRow>& rows) {
  std::lock_guard lock(db.mutex);
  if (rows.size() == 1 || !db.db.exec("BEGIN")) {
    for (const auto& row : rows) write_audit_row(db, row);
    return;
  }
  std::vector<const AuditRow*> failed;
  for (const auto& row : rows)
    if (!insert_audit_row(db, row)) failed.push_back(&row);
  if (!db.db.exec("COMMIT")) {
    (void)db.db.exec("ROLLBACK");
    for (const auto& row : rows) write_audit_row(db, row);
    return;
  }
  for (const auto* row : failed) write_audit_row(db, *row);
}

}  // namespace

// How long the writer, once it has written, goes on gathering the rows that come next before
// it writes them: the first row after a quiet spell is written at once, and a burst of calls
// then costs one transaction and one wake-up of the writer per spell instead of one each, the
// threads that queue rows during the burst waking nobody. A reader never waits for it.
constexpr std::chrono::milliseconds kAuditLinger{20};

struct AuditDb::Queue {
  std::mutex mu;
  std::condition_variable wake;     // rows queued while idle, a reader waiting, or stopping
  std::condition_variable written;  // `done` moved on
  std::vector<AuditRow> rows;
  std::uint64_t queued = 0;  // rows ever queued
  std::uint64_t done = 0;    // rows ever written or failed
  std::uint64_t wanted = 0;  // rows a reader waits for: written without gathering more
  bool stopping = false;
  // The writer waits for a row with nothing in hand: the next row has to wake it. While it
  // gathers or writes, a queued row needs no wake-up (and costs its thread no system call).
  bool idle = false;
  std::thread writer;

  // Under `mu`: wakes the writer when it waits idle (one wake-up per idle spell).
  void wake_if_idle() {
    if (!idle) return;
    idle = false;
    wake.notify_one();
  }

  void run(AuditDb& db) {
    std::unique_lock lock(mu);
    while (true) {
      if (rows.empty()) {  // rows queued before the writer started need no wake-up
        idle = true;
        wake.wait(lock, [&] { return stopping || !idle || wanted > done; });
        idle = false;
      }
      // Write what is there, then gather what comes next for a while, while rows keep coming.
      while (!rows.empty()) {
        std::vector<AuditRow> batch;
        batch.swap(rows);
        const std::uint64_t upto = queued;
        lock.unlock();
        write_audit_batch(db, batch);
        lock.lock();
        done = upto;
        written.notify_all();
        wake.wait_for(lock, kAuditLinger, [&] { return stopping || wanted > done; });
      }
      if (stopping) return;  // nothing left
    }
  }
};

AuditDb::AuditDb(sqlite::Database database)
    : db(std::move(database)), queue(std::make_unique<Queue>()) {}

AuditDb::~AuditDb() {
  {
    std::lock_guard lock(queue->mu);
    queue->stopping = true;
  }
  queue->wake.notify_all();
  if (queue->writer.joinable()) queue->writer.join();
}

std::string push_audit(AuditDb& db, AuditEntry entry, std::optional<std::string> error_text) {
  AuditRow row = audit_row(std::move(entry), std::move(error_text));
  std::lock_guard lock(db.mutex);
  write_audit_row(db, row);
  return row.entry.id;
}

namespace {

std::string enqueue_audit(AuditDb& db, AuditRow row, bool wake) {
  std::string id = row.entry.id;
  auto& q = *db.queue;
  std::lock_guard lock(q.mu);
  q.rows.push_back(std::move(row));
  ++q.queued;
  if (!q.writer.joinable()) q.writer = std::thread([&db] { db.queue->run(db); });
  if (wake) q.wake_if_idle();
  return id;
}

}  // namespace

std::string queue_audit(AuditDb& db, AuditEntry entry, std::optional<std::string> error_text) {
  return enqueue_audit(db, audit_row(std::move(entry), std::move(error_text)), true);
}

std::string queue_audit_unwoken(AuditDb& db, AuditEntry entry) {
  return enqueue_audit(db, audit_row(std::move(entry), std::nullopt), false);
}

void wake_audit_writer(AuditDb& db) {
  auto& q = *db.queue;
  std::lock_guard lock(q.mu);
  q.wake_if_idle();
}

void flush_audit(AuditDb& db) {
  auto& q = *db.queue;
  std::unique_lock lock(q.mu);
  const std::uint64_t target = q.queued;
  if (q.done >= target) return;
  q.wanted = std::max(q.wanted, target);
  q.wake.notify_one();
  q.written.wait(lock, [&] { return q.done >= target; });
}

Result<std::vector<AuditEntry>> list_audit(AuditDb& db, std::int64_t limit) {
  flush_audit(db);
  std::lock_guard lock(db.mutex);
  auto st = db.db.prepare("SELECT " + std::string(kSelectColumns) +
                          " FROM audit ORDER BY ts DESC LIMIT ?1");
  if (!st) return st.error();
  ZELK_TRY(st->bind(1, limit));
  std::vector<AuditEntry> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    auto entry = AuditEntry::from_row(*st);
    if (!entry) return entry.error();
    rows.push_back(std::move(*entry));
  }
  return rows;
}

Result<std::optional<AuditEntry>> get_audit(AuditDb& db, std::string_view id) {
  flush_audit(db);
  std::lock_guard lock(db.mutex);
  auto st = db.db.prepare(
      "SELECT " + std::string(kSelectColumns) +
      " FROM audit WHERE id = ?1 OR id LIKE ?2 ESCAPE '\\' ORDER BY id = ?1 DESC LIMIT 1");
  if (!st) return st.error();
  ZELK_TRY(st->bind(1, id));
  const std::string pattern = like_prefix(id);
  ZELK_TRY(st->bind(2, std::string_view(pattern)));
  return first_row(*st);
}

Result<std::optional<AuditEntry>> audit_of_task(AuditDb& db, std::string_view id) {
  flush_audit(db);
  std::lock_guard lock(db.mutex);
  auto st = db.db.prepare("SELECT " + std::string(kSelectColumns) +
                          " FROM audit WHERE task_id = ?1 OR id = ?1 LIMIT 1");
  if (!st) return st.error();
  ZELK_TRY(st->bind(1, id));
  return first_row(*st);
}

Result<std::uint64_t> prune_audit(AuditDb& db, std::uint32_t days) {
  flush_audit(db);
  const std::int64_t now_ms = unix_millis(now_utc());
  const std::int64_t span_ms = static_cast<std::int64_t>(days) * 86'400'000;
  // The calendar of DateTime ends some 292 years either side of 1970: no row is older.
  constexpr std::int64_t kEarliestMs = -(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (now_ms - span_ms < kEarliestMs) return std::uint64_t{0};
  const std::int64_t cutoff = now_ms - span_ms;

  std::lock_guard lock(db.mutex);
  auto st = db.db.prepare("DELETE FROM audit WHERE ts < ?1");
  if (!st) return st.error();
  ZELK_TRY(st->bind(1, cutoff));
  ZELK_TRY(st->run());
  return static_cast<std::uint64_t>(sqlite3_changes64(db.db.handle()));
}

std::uint64_t usage_tokens(const nlohmann::json& usage) {
  if (!usage.is_object()) return 0;
  auto member = [&](const char* name) -> std::uint64_t {
    auto it = usage.find(name);
    return it == usage.end() ? 0 : non_negative(*it);
  };
  if (const std::uint64_t total = member("total_tokens"); total != 0) return total;
  return member("input_tokens") + member("output_tokens") + member("prompt_tokens") +
         member("completion_tokens");
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> usage_by_caller_since(
    AuditDb& db, std::int64_t since_ms) {
  flush_audit(db);
  std::map<std::string, std::uint64_t> totals;
  {
    std::lock_guard lock(db.mutex);
    auto st = db.db.prepare(
        "SELECT caller_peer_id, usage_json FROM audit WHERE direction = 'inbound' AND ts >= ?1 "
        "AND caller_peer_id IS NOT NULL AND usage_json IS NOT NULL AND usage_json != ''");
    if (!st) return st.error();
    ZELK_TRY(st->bind(1, since_ms));
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      auto usage = nlohmann::json::parse(st->column_text(1), nullptr, false);
      if (usage.is_discarded()) continue;
      totals[st->column_text(0)] += usage_tokens(usage);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> out(totals.begin(), totals.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::int64_t local_midnight_ms() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let the library decide for midnight itself
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

std::uint32_t retention_days_from_env() {
  const std::uint64_t days = env_unsigned("ZELK_AUDIT_RETENTION_DAYS", 30);
  return days > std::numeric_limits<std::uint32_t>::max() ? 30 : static_cast<std::uint32_t>(days);
}

}  // namespace zelk::cli::store
