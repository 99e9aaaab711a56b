#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/capability.h"
#include "agent/node.h"
#include "agent/task_registry.h"
#include "cli/api/events.h"
#include "cli/chain_approval.h"
#include "cli/store.h"
#include "core/result.h"
#include "core/sharded_map.h"
#include "policy/reputation.h"
#include "protocol/reputation.h"
#include "user_action/dispatcher.h"

namespace zelk::metrics {
class Registry;
}
namespace zelk::agent::stats {
class CapStats;
}
namespace zelk::agent::bridge {
class BridgePermissionStore;
}

// The one value the daemon's local API shares among its request handlers: handles to the
// running agent node and its stores, the audit database, the admin token, the approval
// machinery and the caches of the API. Built once per daemon (AppState::create); handlers get
// copies, which share every underlying object.
namespace zelk::cli::api::state {

// Where the answer to an inbox request goes: the waiting party's one-shot sender, taken out
// by the first reply. The reply only tries the lock, never waits for it.
struct InboxReplySlot {
  std::mutex mutex;
  std::optional<std::function<void(agent::capability::ExecOutput)>> sender;
};

// The daemon's inbox (GET /inbox/list, POST /inbox/reply): questions waiting for an answer.
struct InboxItem {
  std::string id;
  std::string message;
  std::string capability;
  std::string from;
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch
  std::shared_ptr<InboxReplySlot> reply = std::make_shared<InboxReplySlot>();
};
struct Inbox {
  std::atomic<std::uint64_t> next_id{0};
  ShardedMap<std::string, InboxItem> items;
  std::chrono::seconds time_limit{120};
};

// Per-peer reputation of the peers this node calls, persisted in zelk.db.
using ReputationStore = policy::reputation::ReputationStore;

// Forwarded calls waiting for the owner's chain approval.
using ChainApprovalQueue = chain_approval::ChainApprovalQueue;

// The hits of recent semantic finds by session, offered by chain approval.
struct FindCacheEntry {
  std::chrono::steady_clock::time_point stored_at;
  std::vector<chain_approval::AlternateOption> hits;
};
struct FindCache {
  std::shared_ptr<ShardedMap<std::string, FindCacheEntry>> entries;
  std::chrono::seconds ttl{300};
};

// Permits for concurrent fetches of reference attachments from peers.
class PermitPool {
 public:
  explicit PermitPool(std::uint64_t permits) : available_(permits) {}
  bool try_acquire();
  void release();
  std::uint64_t available() const { return available_.load(); }

 private:
  std::atomic<std::uint64_t> available_;
};

// A background task of the state (the approval queue's cleanup). Dropping the handle leaves
// the task running; stop() ends it.
class BackgroundTask {
 public:
  struct Impl;
  explicit BackgroundTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

struct AppState {
  // The running agent node; none for a state built on a bare NodeState (tests).
  std::shared_ptr<agent::node::AgentNode> node;
  // The node's stores (always set): the caps, the task registry, the consent store, ...
  std::shared_ptr<agent::node::NodeState> node_state;
  std::shared_ptr<agent::stats::CapStats> cap_stats;
  store::SharedAuditDb db;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<ReputationStore> reputation;
  agent::task_registry::TaskRegistry tasks;
  std::optional<std::string> owner_key_fingerprint;
  // The admin token; empty when it could not be set up, and then every admin route refuses.
  std::string admin_token;
  std::shared_ptr<user_action::UserActionDispatcher> user_actions;
  std::shared_ptr<ChainApprovalQueue> chain_approvals;
  FindCache find_cache;
  std::uint64_t task_timeout_secs = 1800;
  std::shared_ptr<std::atomic<bool>> draining;
  std::shared_ptr<agent::pending_attachments::PendingAttachments> pending_attachments;
  std::shared_ptr<PermitPool> reverse_fetch_limit;
  std::shared_ptr<agent::approval_queue::GuardedApprovalQueue> approval_queue;
  std::shared_ptr<agent::approval::ApprovalApiState> approval_api;
  std::shared_ptr<agent::bridge::BridgePermissionStore> bridge_permissions;
  std::shared_ptr<std::optional<BackgroundTask>> approval_cleanup;
  bool sandbox = true;                         // serve replaces it (false under --no-sandbox)
  std::shared_ptr<metrics::Registry> metrics;  // set by serve when it installed the exporter

  // Builds the state for the running node: opens and upgrades zelk.db, reads or creates
  // .admin-token, reads the approval settings, fills the process-wide approval slots (the
  // first state of the process wins) and starts the approval queue's cleanup task on `ex`.
  // Fails only when zelk.db cannot be opened or upgraded: "open ~/.zelk/zelk.db (audit):
  // ..."; the daemon must not start then.
  static Result<AppState> create(boost::asio::any_io_executor ex,
                                 std::shared_ptr<agent::node::AgentNode> node,
                                 std::uint64_t task_timeout_secs);
  // The same on the node's stores alone (no running node: tests and tools).
  static Result<AppState> create(boost::asio::any_io_executor ex,
                                 std::shared_ptr<agent::node::NodeState> node_state,
                                 std::shared_ptr<agent::node::AgentNode> node,
                                 std::uint64_t task_timeout_secs);

  // Stops the state's background tasks (at the daemon's shutdown) and waits for the audit
  // rows still queued to be written.
  void stop_background() const;
};

// Reads .admin-token in the state directory, or creates it (64 lowercase hex characters of
// 32 random bytes, mode 600 from the moment it exists). A file holding only white space is
// replaced; any other content is the token, trimmed. Errors: "read {path}: ...",
// "write {path}: ...".
Result<std::string> init_admin_token();
std::filesystem::path admin_token_path();

// The approval grant time-to-live from ZELK_APPROVAL_GRANT_TTL_SECS (3600 by default, kept
// within 60 and 2592000); warnings for invalid or clamped values go to `warnings`, one line
// each.
std::uint64_t grant_ttl_from_env(std::vector<std::string>* warnings);

// The port on which handlers call back into the daemon's own API: the one the daemon set at
// start, else ZELK_API_PORT, else 7878.
std::uint16_t local_api_port();
void set_local_api_port(std::uint16_t port);

// The directory of a caller session of a bridged agent: the first
// agents/*/callers/*/sessions/{session_id} that is a directory, in listing order. None for an
// id that is not one plain name.
std::optional<std::filesystem::path> find_session_dir(std::string_view session_id);

// Bookkeeping after an outbound call: the outcome goes to the cap statistics and circuit
// breaker, and an outbound audit row is queued for writing (queue_audit; without waking the
// writer when `wake_writer` is false, see queue_audit_unwoken). Never fails.
void audit_outbound_call(agent::stats::CapStats& cap_stats, store::AuditDb& db,
                         std::string_view capability, bool ok, std::uint64_t latency_ms,
                         std::optional<std::string> task_id,
                         std::optional<std::string> parent_task_id, bool wake_writer = true);

// Installs the daemon's inbound audit hook on the node: every served call becomes an
// inbound audit row (capability, ok, latency, caller, session, usage, error), queued so that
// the answer does not wait for the disk.
void install_inbound_audit_hook(agent::node::NodeState& node, store::SharedAuditDb db);
// Installs the daemon's quota check on the node: a caller whose tokens of today reached its
// quota (quotas.json) is refused before the call runs.
void install_quota_hook(agent::node::NodeState& node, store::SharedAuditDb db);

// The daily audit retention: prunes rows older than `days` at once and then every 24 hours,
// logging "[audit] pruned {n} entries > {days}d" or "[audit] prune failed: ...". Runs until
// cancelled.
boost::asio::awaitable<void> audit_retention_task(store::SharedAuditDb db, std::uint32_t days);

}  // namespace zelk::cli::api::state
