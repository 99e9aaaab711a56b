#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"

// Consent grants and the daily audit log. When the owner approves a held call, the approval
// API mints a time-limited grant that the peer may use the cap; the grants are listed for the
// owner and never consulted by dispatch. Grants, boundary decisions and bridge tool
// permission decisions are appended, one JSON line each, to a file per UTC day.
namespace zelk::agent {
class AppendFile;
}

namespace zelk::agent::consent {

// allow, deny, ask, or any other text, kept and written as it is.
class ConsentDecision {
 public:
  enum class Code : std::uint8_t { allow, deny, ask, other };

  ConsentDecision() = default;
  ConsentDecision(Code code) : code_(code) {}  // implicit: a code is a decision
  static ConsentDecision from_text(std::string_view text);

  Code code() const { return code_; }
  std::string text() const;

  friend bool operator==(const ConsentDecision&, const ConsentDecision&) = default;

 private:
  Code code_ = Code::allow;
  std::string other_;
};
ZELK_CODEC(ConsentDecision);

// What an audit line records, tagged by "type".
struct ConsentGranted {};
struct ConsentDenied {};
struct ConsentRevoked {};
struct ConsentCheck {
  ConsentDecision decision;
};
struct ConsentChecked {
  ConsentDecision decision;
};
struct ConsentSwept {
  std::uint64_t count = 0;
};
struct BridgePermissionDecided {
  std::string tool;
  std::optional<std::string> scope;
  ConsentDecision decision;
  std::optional<std::string> session_id;
};
struct AuditKind : std::variant<ConsentGranted, ConsentDenied, ConsentRevoked, ConsentCheck,
                                ConsentChecked, ConsentSwept, BridgePermissionDecided> {
  using variant::variant;
};
ZELK_CODEC(AuditKind);

// One line of the audit log.
struct AuditEvent {
  DateTime at;  // also chooses the day's file
  AuditKind kind;
  std::optional<std::string> peer_id;
  std::optional<std::string> cap_id;
  std::string note;
};
ZELK_CODEC(AuditEvent);

// A directory of daily JSONL files, "<UTC date>.jsonl". Each append writes whole lines in a
// single write to the day's file (kept open while it is named), so several logs over the same
// directory (and other processes) never interleave their lines.
class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path dir);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The file the event's day goes to.
  std::filesystem::path file_for(DateTime at) const;

  // Creates the directory when missing and appends the event's line.
  Result<void> append(const AuditEvent& event);
  // The same for a line rendered already (the event's JSON and a newline) of an event at `at`.
  Result<void> append_line(DateTime at, std::string_view line);

  // Keeps a consent-check line (rendered, with its newline) for write_held, so that the lines
  // of one event-loop turn reach the files together.
  void hold_line(DateTime at, std::string_view line);
  // Appends the held lines in their order, one write per run of lines of the same day. A line
  // not written is logged as the boundary warning "boundary audit append failed", once each.
  // The destructor does the same for lines still held.
  void write_held();

 private:
  // Opens the file of `day` (the one of `at`) unless it is open already and still named.
  Result<void> open_for(DateTime at);

  std::filesystem::path dir_;
  std::mutex mutex_;
  // Lines held for write_held: their bytes, and each line's time (which chooses its file) and end.
  struct HeldLine {
    DateTime at;
    std::size_t end = 0;
  };
  std::string held_;
  std::vector<HeldLine> held_lines_;
  // The day's file stays open between events (a new day, or the file removed, opens anew).
  std::filesystem::path open_path_;
  std::chrono::sys_days open_day_{};  // the UTC day of open_path_
  std::unique_ptr<AppendFile> file_;
};

// What a grant is asked for: the approved request, the peer and the cap.
struct GrantRequest {
  std::string request_id;
  std::string peer_id;
  std::string cap_id;
};

struct ConsentGrant {
  std::string grant_id;  // "grant-<n>"
  std::string request_id;
  std::string peer_id;
  std::string cap_id;
  DateTime minted_at;
  DateTime expires_at;
  bool revoked = false;  // a revoked grant is never listed; nothing here sets it
};

// One active grant as the list routes show it.
struct GrantRow {
  std::string actor_id;
  std::string actor_name;
  std::string cap_id;
  std::optional<std::string> expires_at;
  std::string granted_at;
  std::string grant_id;
};
ZELK_CODEC(GrantRow);

// The node's grants, in memory for the life of the process (numbering restarts at grant-0).
class ConsentStore {
 public:
  explicit ConsentStore(std::shared_ptr<AuditLog> audit = nullptr) : audit_(std::move(audit)) {}

  // Records a grant valid for `ttl_secs` from now and returns its id. Traces it and appends a
  // consent_granted line when the store has an audit log; an audit failure is only logged.
  std::string mint(const GrantRequest& request, std::int64_t ttl_secs);
  std::string mint_at(const GrantRequest& request, std::int64_t ttl_secs, DateTime now);

  // Withdraws an active grant: true when it was active (not revoked, not expired at `now`);
  // appends a consent_revoked line when the store has an audit log.
  bool revoke(std::string_view grant_id, DateTime now);
  bool revoke(std::string_view grant_id);

  // Grants not revoked whose expiry is later than `now`, newest first.
  std::vector<GrantRow> active_rows(DateTime now) const;
  std::vector<GrantRow> active_rows() const;

  const std::shared_ptr<AuditLog>& audit() const { return audit_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ConsentGrant> grants_;
  std::uint64_t next_grant_number_ = 0;
  std::shared_ptr<AuditLog> audit_;
};

// The owner's deny list, written by `zelk auth deny`: <state dir>/consent-deny-list.json.
std::filesystem::path deny_list_path();
// Whether the deny list names the actor (its `actor_id`). A missing file denies nobody; a
// file that cannot be read or parsed denies everybody, so a damaged list never lets a denied
// actor through.
bool actor_denied(const std::filesystem::path& deny_list, std::string_view actor_id);

}  // namespace zelk::agent::consent
