/*
 * Saves the sessions to one file and loads them again, as an SQLite database or as JSON depending
 * on the file's extension. A save takes a snapshot of the store and replaces the whole stored
 * content with it, so removed sessions disappear without a delete of their own. A load reads
 * everything into a list first and fills the map only if that succeeded, leaving out expired
 * sessions. Failures on either way end as a warning, and the store goes on with what it has in
 * memory.
 */
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "agent/session/session_store.h"
#include "agent/time_util.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite.h"

namespace zelk::agent::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionTarget = "zelk_agent::session";

// IF NOT EXISTS lets this run on every open. It leaves an existing table as it is, so a column
// added here would not reach older databases; the migrations do that.
constexpr std::string_view kSessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  client_peer_id TEXT NOT NULL,
  capability_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  history_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_last_used ON sessions(last_used_at DESC);
CREATE INDEX IF NOT EXISTS sessions_client ON sessions(client_peer_id);
)sql";

// Run in full on every open, for new databases too. No version is stored: a step already done is
// recognised by its duplicate column error.
constexpr std::string_view kSessionsMigrations[] = {
    "ALTER TABLE sessions ADD COLUMN external_session_id TEXT",
    "ALTER TABLE sessions ADD COLUMN turn_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN cap_cwd TEXT",
};

// This order fixes the bind numbers 1 to 9 in save_sqlite and the column indexes 0 to 8 in
// session_of_row, so the three have to change together.
constexpr std::string_view kSessionColumns =
    "id, client_peer_id, capability_id, created_at, last_used_at, history_json, "
    "external_session_id, turn_count, cap_cwd";

void warn_session(const std::string& message) {
  log::emit({log::Level::warn, kSessionTarget, message});
}

// The date-time of a stored millisecond count; none when it cannot be represented.
std::optional<DateTime> time_of_millis(std::int64_t ms) {
  std::int64_t ns;
  // One millisecond is 1,000,000 ns, and 64 bits of nanoseconds reach about 292 years to either
  // side of zero. A larger count gives none instead of wrapping to a wrong date.
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) return std::nullopt;
  return DateTime(std::chrono::nanoseconds(ns));
}

// A text column that must hold valid UTF-8.
Result<std::string> required_text(const sqlite::Statement& row, int column, std::string_view name) {
  // SQLite does not hold a column to its declared type and would convert a number to text on
  // request, so the stored type is tested first.
  if (row.column_type(column) != sqlite::ColumnType::text)
    return Error("column " + std::string(name) + ": expected text");
  std::string text = row.column_text(column);
  if (!codec::is_valid_utf8(text)) return Error("column " + std::string(name) + ": invalid UTF-8");
  return text;
}

// Accepts only a value stored as an integer; null, text and floating-point values are errors and
// are not converted.
Result<std::int64_t> required_integer(const sqlite::Statement& row, int column,
                                      std::string_view name) {
  if (row.column_type(column) != sqlite::ColumnType::integer)
    return Error("column " + std::string(name) + ": expected integer");
  return row.column_int64(column);
}

// Builds a session from a row in the order of kSessionColumns. An error in a required column fails
// the row, and with it the load; an unreadable history, turn count or cap_cwd just leaves that
// member at its default.
Result<SessionContext> session_of_row(const sqlite::Statement& row, DateTime load_time) {
  SessionContext s;
  s.session_id = ZELK_TRY(required_text(row, 0, "id"));
  s.client_peer_id = ZELK_TRY(required_text(row, 1, "client_peer_id"));
  s.capability_id = ZELK_TRY(required_text(row, 2, "capability_id"));
  // A time outside the range becomes the load time, so the session is kept; a value of the wrong
  // type is still an error.
  s.created_at =
      time_of_millis(ZELK_TRY(required_integer(row, 3, "created_at"))).value_or(load_time);
  s.last_used_at =
      time_of_millis(ZELK_TRY(required_integer(row, 4, "last_used_at"))).value_or(load_time);
  const std::string history = ZELK_TRY(required_text(row, 5, "history_json"));
  if (auto parsed = codec::from_json<std::vector<HistoryEntry>>(history))
    s.history = std::move(*parsed);
  // Null means no id was set. Anything else has to be valid text, or the row fails.
  if (row.column_type(6) != sqlite::ColumnType::null)
    s.external_session_id = ZELK_TRY(required_text(row, 6, "external_session_id"));
  if (row.column_type(7) == sqlite::ColumnType::integer) {
    const std::int64_t n = row.column_int64(7);
    // Clamped before narrowing: -3 becomes 0 and 5,000,000,000 becomes 4,294,967,295, where a bare
    // cast would wrap.
    s.turn_count = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
  }
  if (row.column_type(8) == sqlite::ColumnType::text) {
    std::string cwd = row.column_text(8);
    if (codec::is_valid_utf8(cwd)) s.cap_cwd = std::move(cwd);
  }
  return s;
}

}  // namespace

bool uses_sqlite(const fs::path& path) {
  // The comparison is exact: "sessions.db" is a database, while "sessions.DB" and "sessions.json"
  // are JSON files.
  return path.extension() == ".db";
}

// Gives a database that has all of kSessionColumns, whether the file was new or older. Loading
// opens through here as well, so a load can alter the table.
Result<sqlite::Database> open_sessions_db(const fs::path& path) {
  sqlite::OpenOptions options = sqlite::daemon_defaults();
  options.create_parent_dirs = true;
  auto db = ZELK_TRY(sqlite::Database::open(path, options));
  ZELK_TRY(db.exec(kSessionsSchema));
  for (std::string_view migration : kSessionsMigrations) {
    auto r = db.exec(migration);
    // The error is told by SQLite's message text. It means the column is there already; any other
    // failure ends the open.
    if (!r && r.error().message().find("duplicate column name") == std::string::npos)
      return std::move(r).error();
  }
  return db;
}

// ---------------------------------------------------------------------------------------------
// Saving

void SessionStore::save_all() {
  if (!settings_.sessions_path) return;
  const fs::path& path = *settings_.sessions_path;
  // One save at a time, each writing a snapshot taken after the previous save finished, so an
  // older snapshot never replaces a newer one.
  std::lock_guard lock(save_mutex_);
  // Taken under save_mutex_; a snapshot taken before the lock could be older than the one the
  // previous save wrote.
  const std::vector<SessionContext> sessions = snapshot();
  if (uses_sqlite(path))
    save_sqlite(path, sessions);
  else
    save_json(path, sessions);
}

void SessionStore::save_sqlite(const fs::path& path, const std::vector<SessionContext>& sessions) {
  // The lambda gives ZELK_TRY a Result to return from, so a failure at any step ends up in the one
  // warning below.
  auto write = [&]() -> Result<void> {
    auto db = ZELK_TRY(open_sessions_db(path));
    auto tx = ZELK_TRY(db.begin("DEFERRED"));
    // The deletion and the inserts share the transaction, and nothing is committed before the last
    // row is in.
    ZELK_TRY(db.exec("DELETE FROM sessions"));
    auto insert = ZELK_TRY(db.prepare("INSERT INTO sessions (" + std::string(kSessionColumns) +
                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (const SessionContext& s : sessions) {
      // Declared outside the bind call so that the text lives until the statement has run, as bind
      // is given only a view of it.
      std::string history;
      write_history_json(s.history, history);
      ZELK_TRY(insert.bind(1, std::string_view(s.session_id)));
      ZELK_TRY(insert.bind(2, std::string_view(s.client_peer_id)));
      ZELK_TRY(insert.bind(3, std::string_view(s.capability_id)));
      ZELK_TRY(insert.bind(4, unix_millis(s.created_at)));
      ZELK_TRY(insert.bind(5, unix_millis(s.last_used_at)));
      ZELK_TRY(insert.bind(6, std::string_view(history)));
      ZELK_TRY(insert.bind(7, s.external_session_id));
      ZELK_TRY(insert.bind(8, static_cast<std::int64_t>(s.turn_count)));
      ZELK_TRY(insert.bind(9, s.cap_cwd));
      ZELK_TRY(insert.run());
      // SQLite takes new values for a statement only after a reset.
      insert.reset();
    }
    return tx.commit();
  };
  if (auto r = write(); !r)
    warn_session("[session] sqlite save failed at " + path.string() + ": " + r.error().message());
}

void SessionStore::save_json(const fs::path& path, const std::vector<SessionContext>& sessions) {
  // Writes the members listed for SessionContext in ZELK_DEFINE_STRUCT, so the running task ids
  // stay out of the file.
  const std::string text = codec::to_json(sessions);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // the write reports real problems
  }
  // Through a sibling file and a rename: a crash during the write leaves the last complete
  // file in place.
  if (auto r = write_file_atomic(path, text); !r)
    warn_session("[session] save failed at " + path.string() + ": " + r.error().message());
}

// ---------------------------------------------------------------------------------------------
// Loading

Result<std::vector<SessionContext>> SessionStore::read_sqlite(const fs::path& path, DateTime now) {
  auto db = ZELK_TRY(open_sessions_db(path));
  auto select = ZELK_TRY(db.prepare("SELECT " + std::string(kSessionColumns) + " FROM sessions"));
  std::vector<SessionContext> out;
  for (;;) {
    const bool row = ZELK_TRY(select.step());
    if (!row) break;
    // One bad row fails the whole read, and load then inserts no session at all.
    out.push_back(ZELK_TRY(session_of_row(select, now)));
  }
  return out;
}

void SessionStore::load() {
  if (!settings_.sessions_path) return;
  const fs::path& path = *settings_.sessions_path;
  struct stat st {};
  // No file yet is the normal first start and gives no warning.
  if (::stat(path.c_str(), &st) != 0) return;
  // One reading of the clock serves all sessions, both for replaced times and for expiry.
  const DateTime now = clock();

  std::vector<SessionContext> loaded;
  if (uses_sqlite(path)) {
    auto rows = read_sqlite(path, now);
    if (!rows) {
      warn_session("[session] sqlite load failed: " + rows.error().message());
      return;
    }
    loaded = std::move(*rows);
  } else {
    auto text = read_file(path);
    // Turned into a read error so that it takes the same way out as a failed read, before the
    // parser sees the bytes.
    if (text && !codec::is_valid_utf8(*text))
      text = Error("stream did not contain valid UTF-8", Errc::invalid_data);
    if (!text) {
      warn_session("[session] read " + path.string() + " failed: " + text.error().message());
      return;
    }
    auto parsed = codec::from_json<std::vector<SessionContext>>(*text);
    if (!parsed) {
      warn_session("[session] parse " + path.string() + " failed: " + parsed.error().message());
      return;
    }
    loaded = std::move(*parsed);
  }

  const std::int64_t ttl_ms = settings_.ttl.count();
  for (SessionContext& s : loaded) {
    // Zero also covers records that carry no count. Their answered turns are counted from the
    // history, so entries by user, assistant, user, assistant give 2. This has to come before the
    // history is cleared.
    if (s.turn_count == 0)
      s.turn_count = static_cast<std::uint32_t>(std::count_if(
          s.history.begin(), s.history.end(), [](const auto& e) { return e.role == "assistant"; }));
    s.history.clear();
    // A last use later than now gives a negative age, and the session is kept.
    if (millis_between(s.last_used_at, now) > ttl_ms) continue;
    // A copy, since the map needs the id as its key while the session moved in beside it keeps its
    // own.
    std::string id = s.session_id;
    sessions_.insert(std::move(id), std::move(s));
  }
}

}  // namespace zelk::agent::session
