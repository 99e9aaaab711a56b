/*
 * Turns SQLite C calls into Results, mapping failing codes to an Errc and keeping SQLite's text as
 * the message. Work flows from an open connection to a prepared statement, which is bound,
 * stepped, read row by row, and reset before it is bound again. A statement keeps the raw
 * connection handle, but a transaction keeps the address of the Database object, so that object
 * must not move or die before the transaction ends. Moves null the source, which leaves one owner
 * to release each handle.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace zelk::sqlite {

namespace {

// The low byte of an extended code is its primary code, so the mask lets one case cover all
// variants: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
Errc errc_of(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Errc::timed_out;
    case SQLITE_NOTFOUND:
    case SQLITE_CANTOPEN:
      return Errc::not_found;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      return Errc::permission_denied;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH:
      return Errc::invalid_data;
    default:
      return Errc::other;
  }
}

// The connection's message describes its most recent call, so this must run before anything else
// uses that connection.
Error sqlite_error(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error(text != nullptr ? text : sqlite3_errstr(code), errc_of(code));
}

}  // namespace

OpenOptions daemon_defaults() {
  OpenOptions o;
  o.journal_mode = "WAL";
  o.busy_timeout_ms = 1000;
  o.synchronous = "NORMAL";
  return o;
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Error Statement::last_error() const {
  return sqlite_error(db_, sqlite3_errcode(db_));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return last_error();
  return ok();
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before step().
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return last_error();
  return ok();
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return last_error();
  return ok();
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty string is bound as empty text, and only nullopt as NULL. The explicit view picks the
  // text overload, since a bare std::string would convert to either parameter type.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return ok();
  }
}

void Statement::reset() {
  // The return code would only repeat the failure that the last step() already reported.
  sqlite3_reset(stmt_);
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text must be fetched before its length, because the fetch may convert the value: an
  // integer 42 becomes "42" and the length is then 2. NULL reads as an empty string, so
  // column_type(), asked before this conversion, tells the two apart.
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                      : std::string();
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return Error("transaction already finished");
  // Letting go of the pointer first makes the destructor's rollback do nothing, whatever COMMIT
  // returns.
  Database* db = std::exchange(db_, nullptr);
  auto r = db->exec("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open, while some other errors have already
  // ended it; autocommit() tells which. The caller still gets the COMMIT error held in r.
  if (!r && !db->autocommit()) (void)db->exec("ROLLBACK");
  return r;
}

void Transaction::rollback() {
  Database* db = std::exchange(db_, nullptr);
  if (db != nullptr && !db->autocommit()) (void)db->exec("ROLLBACK");
}

// ---------------------------------------------------------------------------------------------
// Database

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (options.create_parent_dirs && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // the open reports problems
  }
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's lock on the connection, so callers must keep two threads from using it
  // or its statements at once.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // closes the handle on every path, also after a failed open
  if (rc != SQLITE_OK) return sqlite_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  if (options.journal_mode) ZELK_TRY(db.exec("PRAGMA journal_mode = " + *options.journal_mode));
  if (options.busy_timeout_ms)
    ZELK_TRY(db.exec("PRAGMA busy_timeout = " + std::to_string(*options.busy_timeout_ms)));
  if (options.synchronous) ZELK_TRY(db.exec("PRAGMA synchronous = " + *options.synchronous));
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // With statements still alive, close_v2 puts off the real close until the last one is finalized,
  // so a Statement may be destroyed after its Database.
  sqlite3_close_v2(db_);
}

Error Database::last_error() const {
  return sqlite_error(db_, sqlite3_errcode(db_));
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise. It stops at the first
  // failing statement, and outside a transaction the earlier ones stay in effect.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  Error e(message != nullptr ? message : sqlite3_errstr(rc), errc_of(rc));
  sqlite3_free(message);
  return e;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Statement(db_, stmt);
}

Result<Transaction> Database::begin(std::string_view mode) {
  ZELK_TRY(exec("BEGIN " + std::string(mode)));
  return Transaction(this);
}

bool Database::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

}  // namespace zelk::sqlite
