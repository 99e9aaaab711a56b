#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"

// The daemon's table of requests that wait for the owner's decision: L1 rows for peers'
// calls of caps that need approval, L2 rows for bridged coding agents' tool uses. Rows live
// in memory only; a cleanup task removes pending rows an hour after they were filed. The
// queue notifies nobody: the approval API carries a decision to whoever waits on it.
namespace zelk::agent::approval_queue {

// The owner's decision: the byte a decided row's status, a stored tool permission and a
// held call's reply carry. Written "allow" and "deny".
enum class ApprovalDecision : std::uint8_t { allow = 0, deny = 1 };
ZELK_CODEC(ApprovalDecision);

enum class ApprovalStatus : std::uint8_t { allowed = 0, denied = 1, pending = 2 };

struct L2ToolRequest {
  std::string tool;
  std::optional<std::string> session_id;
  friend bool operator==(const L2ToolRequest&, const L2ToolRequest&) = default;
};

struct ApprovalRow {
  std::string id;  // UUID version 7, also the table key
  std::string peer_id;
  std::string cap_id;
  std::string action;  // "execute" for held calls
  std::optional<L2ToolRequest> l2;
  DateTime created_at;
  DateTime timeout_at;  // created_at + 1 h
  ApprovalStatus status = ApprovalStatus::pending;
};

enum class DecideResult { decided, not_found };

// The table itself; the daemon shares it as a GuardedApprovalQueue and every operation runs
// under that mutex.
class ApprovalQueue {
 public:
  static constexpr std::chrono::seconds kTimeout{3600};

  std::string enqueue(std::string_view peer_id, std::string_view cap_id, std::string_view action);
  std::string enqueue_l2(std::string_view peer_id, std::string_view cap_id, std::string_view action,
                         L2ToolRequest l2);
  // The row takes the decision as its status, whatever its status was; it stays in the table.
  DecideResult decide(std::string_view id, ApprovalDecision decision);
  std::optional<ApprovalRow> get(std::string_view id) const;

  // Removes pending rows whose time-out is at or before `now`; decided rows stay. Traces the
  // pass and returns how many rows went.
  std::size_t remove_expired(DateTime now);

  const std::unordered_map<std::string, ApprovalRow>& rows() const { return rows_; }

 private:
  std::string file(std::string_view trace_kind, std::string_view peer_id, std::string_view cap_id,
                   std::string_view action, std::optional<L2ToolRequest> l2);

  std::unordered_map<std::string, ApprovalRow> rows_;
};

// The one queue of a daemon with its lock, as the daemon state, the approval API, the
// approval gate's slot and the cleanup task share it.
struct GuardedApprovalQueue {
  std::mutex mutex;
  ApprovalQueue queue;
};

// One row as the approval API shows it; times in RFC 3339 with the offset +00:00.
struct PendingApprovalView {
  std::string id;
  std::string peer_id;
  std::string cap_id;
  std::string action;
  std::string requested_at;
  std::string timeout_at;
  std::optional<std::string> kind;  // "l2_tool" on L2 rows
  std::optional<std::string> tool;
  std::optional<std::string> session_id;

  struct OptionalFields {
    std::optional<std::string> kind;
    std::optional<std::string> tool;
    std::optional<std::string> session_id;
  };
  // kind, tool and session_id of the view of `row` (all absent for an L1 row).
  static OptionalFields optional_fields(const ApprovalRow& row);
  static PendingApprovalView of(const ApprovalRow& row);
  // Appends the view as compact JSON, absent members left out.
  static void write_json(const PendingApprovalView& view, std::string& out);
};
ZELK_CODEC(PendingApprovalView);

// The views of the rows still waiting at `now` (pending, time-out later than now), in the
// table's order.
std::vector<PendingApprovalView> pending_views(const ApprovalQueue& queue, DateTime now);

// The cleanup period from ZELK_APPROVAL_QUEUE_CLEANUP_SECS: 30 s when unset or not an
// unsigned number; none (no cleanup task) for 0.
std::optional<std::chrono::seconds> cleanup_period_from_env();

}  // namespace zelk::agent::approval_queue
