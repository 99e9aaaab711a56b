#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"
#include "core/sqlite.h"

// The daemon's audit store: one row per call that passes through the daemon, in the table
// `audit` of zelk.db. Writers add rows (push_audit); the local API lists and looks them up,
// the quota check sums today's token usage per caller, and a daily task prunes old rows.
namespace zelk::cli::store {

// One timed stage of a call ("stages" of an audit row, in the order the stages ran).
struct CallStage {
  std::string name;
  std::uint64_t ms = 0;  // duration in milliseconds

  friend bool operator==(const CallStage&, const CallStage&) = default;
};
ZELK_CODEC(CallStage);

// Which way the call went; stored and written as "local", "outbound", "inbound", "gateway".
enum class AuditDirection : std::uint8_t { local = 0, outbound = 1, inbound = 2, gateway = 3 };
ZELK_CODEC(AuditDirection);
std::string_view as_string(AuditDirection direction);

// One audit row in memory. Its JSON form (the local API's /log answers) keeps this member
// order and leaves out absent optional members and an empty stage list.
struct AuditEntry {
  std::string id;  // UUID version 4
  DateTime ts;     // stored as whole milliseconds
  AuditDirection direction = AuditDirection::outbound;
  std::string capability;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> peer_id;
  std::optional<std::string> caller_peer_id;
  std::optional<std::string> session_id;
  std::optional<std::string> gateway;
  std::optional<std::string> user_id;
  std::optional<std::string> error;  // at most 300 characters when written by push_audit
  std::vector<CallStage> stages;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> task_id;
  std::optional<std::string> parent_task_id;

  // A fresh row: new id, now, not ok, latency 0, nothing else.
  static AuditEntry create(AuditDirection direction, std::string capability);
  // Reads a row of a query that selects the 16 columns in table order (kSelectColumns).
  static Result<AuditEntry> from_row(const sqlite::Statement& row);

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};
ZELK_CODEC(AuditEntry);

// The 16 columns of `audit` in table order, for SELECTs read by AuditEntry::from_row.
inline constexpr std::string_view kSelectColumns =
    "id, ts, direction, capability, ok, latency_ms, peer_id, caller_peer_id, session_id, "
    "gateway, user_id, error, stages_json, usage_json, task_id, parent_task_id";

// The one connection to zelk.db, shared by every clone of the API state. Every operation
// takes the lock for exactly one statement (or one batch of queued rows) and never across an
// await.
struct AuditDb {
  explicit AuditDb(sqlite::Database database);
  // Writes the rows still queued, then stops the background writer.
  ~AuditDb();
  AuditDb(const AuditDb&) = delete;
  AuditDb& operator=(const AuditDb&) = delete;

  std::mutex mutex;
  sqlite::Database db;
  // push_audit's INSERT, prepared on first use and kept (under `mutex`); ends before `db`.
  std::optional<sqlite::Statement> insert_row;
  // Rows handed to queue_audit and the thread that writes them (started on first use).
  struct Queue;
  std::unique_ptr<Queue> queue;
};
using SharedAuditDb = std::shared_ptr<AuditDb>;

// The schema version open_audit_db leaves in user_version.
inline constexpr int kAuditSchemaVersion = 3;

// Opens zelk.db at `path` (creating it and its directory), applies WAL, busy_timeout 1000
// and synchronous NORMAL, and brings the schema to version 3 in one transaction that also
// sets user_version: a failed upgrade statement fails the open and leaves the file as it was
// (only an added column that already exists is tolerated). The file gets mode 600. Errors:
// "create dir for {dir}: ...", "open sqlite {path}: ...", "upgrade audit schema: ...".
Result<SharedAuditDb> open_audit_db(const std::filesystem::path& path);

// zelk.db in the state directory.
std::filesystem::path audit_db_path();

// Writes the row (replacing one of the same id) and returns its id. `error_text`, when
// given, replaces the row's error, cut to its first 300 characters. A failure is logged as
// "[audit] push failed: ..." and the row is lost; the caller is never told.
std::string push_audit(AuditDb& db, AuditEntry entry,
                       std::optional<std::string> error_text = std::nullopt);

// The same row written by a background thread, so that a call's answer need not wait for
// the disk: a woken writer writes at once what is queued, then gathers the rows that follow
// within a short while (a few tens of milliseconds) and writes them in one transaction, in the
// order queued, with push_audit's rules and failure log; rows queued while it gathers or
// writes wake nobody. Every reader below (and flush_audit) sees the rows queued before it was
// called, without that wait.
std::string queue_audit(AuditDb& db, AuditEntry entry,
                        std::optional<std::string> error_text = std::nullopt);
// queue_audit without waking the writer: the row waits for wake_audit_writer, the next
// queue_audit, or a reader (each reader below and flush_audit wake the writer first), so a
// caller can queue before it answers and wake the writer after.
std::string queue_audit_unwoken(AuditDb& db, AuditEntry entry);
void wake_audit_writer(AuditDb& db);
// Waits until every row queued so far is written (or its failure logged).
void flush_audit(AuditDb& db);

// The newest rows first, at most `limit`.
Result<std::vector<AuditEntry>> list_audit(AuditDb& db, std::int64_t limit);
// The row with this id, else the first row whose id starts with it (the text is matched
// literally: "%" and "_" are no wildcards). An exact match wins over a longer id.
Result<std::optional<AuditEntry>> get_audit(AuditDb& db, std::string_view id);
// The row of the task: task_id equal to the id, or the row id itself.
Result<std::optional<AuditEntry>> audit_of_task(AuditDb& db, std::string_view id);

// Deletes the rows older than `days` days; returns how many went. A cutoff before the
// earliest representable time deletes nothing.
Result<std::uint64_t> prune_audit(AuditDb& db, std::uint32_t days);

// Tokens used by each calling peer on inbound calls since `since_ms` (Unix milliseconds),
// largest first. A row's tokens: its usage's total_tokens when a positive integer, else the
// sum of input_tokens, output_tokens, prompt_tokens and completion_tokens.
Result<std::vector<std::pair<std::string, std::uint64_t>>> usage_by_caller_since(
    AuditDb& db, std::int64_t since_ms);
// The tokens one usage value counts (the rule above; 0 for anything but an object).
std::uint64_t usage_tokens(const nlohmann::json& usage);

// Unix milliseconds of the last local midnight (the start of today's quota).
std::int64_t local_midnight_ms();

// ZELK_AUDIT_RETENTION_DAYS: 30 when unset or invalid; 0 disables retention.
std::uint32_t retention_days_from_env();

}  // namespace zelk::cli::store
