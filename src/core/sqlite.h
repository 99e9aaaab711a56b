#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

// The SQLite C API behind small owning types: a connection opened with the program's usual
// settings, prepared statements with typed binding and reading, and transactions that roll
// back unless committed. Failures carry SQLite's own message ("no such table: x").
namespace zelk::sqlite {

struct OpenOptions {
  bool create_parent_dirs = false;  // create the file's missing ancestors first (failure ignored)
  // Each set value becomes one PRAGMA, in this order; a failing pragma fails the open.
  std::optional<std::string> journal_mode;  // "WAL"
  std::optional<int> busy_timeout_ms;       // 1000
  std::optional<std::string> synchronous;   // "NORMAL"
};

// The settings of the daemon's database: write-ahead journal, 1 s busy time-out, NORMAL sync.
OpenOptions daemon_defaults();

enum class ColumnType { integer, real, text, blob, null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_null(int index);
  Result<void> bind(int index, const std::optional<std::string>& text);

  // Advances to the next row: true when one is there, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset();

  // Reading the current row; columns are numbered from 0.
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  // The column's bytes as text (not checked for UTF-8).
  std::string column_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database;

// An open transaction; rolled back when destroyed before commit().
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Commits; when the commit fails and the transaction is still open, rolls it back.
  Result<void> commit();
  void rollback();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  // Opens the database at `path` for reading and writing, creating the file when missing.
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Runs one or more statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // "BEGIN <mode>"; mode is DEFERRED, IMMEDIATE or EXCLUSIVE.
  Result<Transaction> begin(std::string_view mode = "DEFERRED");
  // Whether no transaction is open.
  bool autocommit() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
};

}  // namespace zelk::sqlite
