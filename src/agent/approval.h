#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/approval_queue.h"
#include "codec/declare.h"
#include "core/sharded_map.h"

namespace zelk::agent::consent {
class AuditLog;
class ConsentStore;
}  // namespace zelk::agent::consent
namespace zelk::agent::bridge {
class BridgePermissionStore;
}

// What the approval API shares with the rest of the daemon: its state, the tables through
// which a decision reaches a call that the approval gate holds, the process-wide slots that
// hand the gate the queue and the link map, and the request bodies.
namespace zelk::agent::approval {

using approval_queue::ApprovalDecision;

// Delivers the owner's decision to a held call, once; a receiver that went away drops it.
using DecisionSender = std::function<void(ApprovalDecision)>;

// A call the approval gate holds. Whoever takes the sender out of the slot first (the decide
// handler or the gate itself) is the only one who can use it.
struct HeldApproval {
  // What the gate knows of the held call.
  std::string id;  // the gate id, "apv-{ms}-{seq}"
  std::string peer_id;
  std::string cap_id;
  std::string task_id;
  std::string summary;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> request_id;  // the approval queue's row

  std::mutex reply_mutex;
  std::optional<DecisionSender> reply;

  // Takes the sender out of the slot, leaving it empty; none when it was empty already.
  std::optional<DecisionSender> take_reply();
};

// The node's held calls by waiter key, and the gate's links from approval id to waiter key.
using HeldTable = ShardedMap<std::string, std::shared_ptr<HeldApproval>>;
using LinkMap = ShardedMap<std::string, std::string>;

struct ApprovalWaiters {
  std::shared_ptr<HeldTable> held;
  std::shared_ptr<LinkMap> links;
};

struct ApprovalApiState {
  std::optional<std::string> auth_token;  // kept verbatim; none refuses every request
  std::shared_ptr<approval_queue::GuardedApprovalQueue> queue;
  std::shared_ptr<consent::ConsentStore> consent;
  std::shared_ptr<bridge::BridgePermissionStore> bridge_permissions;
  std::shared_ptr<consent::AuditLog> audit;

  // ZELK_AUTH_TOKEN as it is; none when unset, not UTF-8 or empty.
  static std::optional<std::string> auth_token_from_env();
};

struct ApprovalRouterState {
  std::shared_ptr<ApprovalApiState> api;
  std::shared_ptr<ApprovalWaiters> waiters;
};

// Body of POST /approvals/{id}/decide.
struct DecideBody {
  ApprovalDecision decision = ApprovalDecision::allow;
};
ZELK_CODEC(DecideBody);

// Body of POST /approvals/pending; a null optional member counts as absent.
struct CreatePendingBody {
  std::string peer_id;
  std::string cap_id;
  std::string action;
  std::optional<std::string> kind;  // "l1_peer_cap" (the default) or "l2_tool"
  std::optional<std::string> tool;
  std::optional<std::string> session_id;
};
ZELK_CODEC(CreatePendingBody);

// Process-wide slots, empty at start and set at most once: a later set leaves the first
// handle in place.
void set_global_shared_map(std::shared_ptr<LinkMap> links);
std::shared_ptr<LinkMap> global_shared_map();
void set_global_approval_queue(std::shared_ptr<approval_queue::GuardedApprovalQueue> queue);
std::shared_ptr<approval_queue::GuardedApprovalQueue> global_approval_queue();

// The grant time-to-live in seconds: the slot's value, 3600 when it was never set. Only the
// first set_approval_grant_ttl_secs takes effect.
void set_approval_grant_ttl_secs(std::int64_t secs);
std::int64_t approval_grant_ttl_secs();

}  // namespace zelk::agent::approval
