#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/approval_gate.h"
#include "agent/capability.h"
#include "agent/dispatch/concurrency.h"
#include "agent/dispatch/exec_context.h"
#include "agent/file_token_registry.h"
#include "agent/pending_attachments.h"
#include "agent/runtime/admission.h"
#include "agent/runtime/hooks.h"
#include "agent/runtime/served_tasks.h"
#include "agent/runtime/stream_registry.h"
#include "agent/task_registry.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/sharded_map.h"
#include "discovery/announce.h"
#include "identity/owner_cert.h"
#include "protocol/cap_list.h"
#include "protocol/derived_tags.h"
#include "protocol/descriptor.h"
#include "transport/node.h"

namespace zelk::agent::breaker {
class CapBreaker;
}
namespace zelk::agent::stats {
class CapStats;
}
namespace zelk::agent::session {
class SessionStore;
}
namespace zelk::agent::consent {
class AuditLog;
class ConsentStore;
}  // namespace zelk::agent::consent
namespace zelk::agent::bridge {
class BridgePermissionStore;
}
namespace zelk::identity::revocation {
class RevocationStore;
}
namespace zelk::discovery::broadcast_cache {
class BroadcastCache;
}

// The agent node: this machine's member of the network. It owns the transport handle, the
// caps it serves, and every store and table that its tasks share.
namespace zelk::agent::node {

// Who may reach the node's caps.
enum class NodeVisibility { public_, gated, unlisted };

// "Public", "Gated" or "Unlisted": how log lines name the access level (the local API's
// access-level reply gives the same text in lower case).
std::string_view display(NodeVisibility visibility);

// The node's visibility, changeable while it runs.
class VisibilityCell {
 public:
  explicit VisibilityCell(NodeVisibility v) : value_(v) {}
  NodeVisibility get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(NodeVisibility v) {
    std::unique_lock lock(mutex_);
    value_ = v;
  }

 private:
  mutable std::shared_mutex mutex_;
  NodeVisibility value_;
};

// The caps this node serves, by the id their descriptor reported at registration.
using CapabilityRegistry = ShardedMap<std::string, capability::CapabilityPtr>;
using DerivedTagsMap = ShardedMap<std::string, protocol::DerivedTags>;

// Set once by the node start to the node's circuit breaker.
class BreakerSlot {
 public:
  void set(std::shared_ptr<breaker::CapBreaker> b);
  breaker::CapBreaker* get() const { return ready_.load(); }

 private:
  std::once_flag once_;
  std::shared_ptr<breaker::CapBreaker> breaker_;
  std::atomic<breaker::CapBreaker*> ready_{nullptr};
};

// The registry, the derived tags and the breaker slot, which always travel together.
class CapabilitySet {
 public:
  CapabilitySet();

  // Stores the cap under its descriptor's id, replacing one of the same id.
  void register_capability(capability::CapabilityPtr cap);
  // Removes the id's tags, its breaker entry and the cap: whether the cap was registered.
  bool unregister_capability(const std::string& id);
  void set_derived_tags(const std::string& id, protocol::DerivedTags tags);
  capability::CapabilityPtr get(const std::string& id) const;
  // The same for a caller that has the id's hash already (CapabilityRegistry::hash_of, the same
  // for every map keyed by text), which is then not worked out again.
  capability::CapabilityPtr get(const std::string& id, std::size_t id_hash) const;
  // Every cap's descriptor, stored tags overriding its own.
  std::vector<protocol::CapabilityDescriptor> descriptors() const;

  const std::shared_ptr<CapabilityRegistry>& registry() const { return registry_; }
  const std::shared_ptr<DerivedTagsMap>& derived_tags() const { return tags_; }
  const std::shared_ptr<BreakerSlot>& breaker_slot() const { return breaker_; }

 private:
  std::shared_ptr<CapabilityRegistry> registry_;
  std::shared_ptr<DerivedTagsMap> tags_;
  std::shared_ptr<BreakerSlot> breaker_;
};

// The node's settings, read once at start (unreadable values give the defaults).
struct NodeSettings {
  bool unsafe_l3_fallback = false;                      // ZELK_ALLOW_UNSAFE_L3_FALLBACK == "1"
  std::chrono::seconds file_token_ttl{300};             // ZELK_FILE_TOKEN_TTL_SECS
  std::uint64_t file_token_max_bytes = 524'288'000;     // ZELK_FILE_TOKEN_MAX_BYTES
  bool reverse_attachments = false;                     // caller's switch, else the variable
  std::uint32_t rate_limit_per_sec = 20;                // ZELK_RATE_LIMIT_PER_SEC
  std::uint64_t rate_limit_window_ms = 1000;            // ZELK_RATE_LIMIT_WINDOW_MS (0 gives 1)
  std::size_t max_concurrent_tasks = 20;                // ZELK_MAX_CONCURRENT_TASKS
  std::size_t max_concurrent_tasks_per_client = 5;      // ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT
  NodeVisibility visibility = NodeVisibility::public_;  // ZELK_VISIBILITY
  runtime::AllowLists allow_lists;             // ZELK_ALLOWED_PEER_IDS, ZELK_ALLOWED_OWNERS
  std::chrono::seconds approval_timeout{300};  // ZELK_APPROVAL_TIMEOUT_SECS

  static NodeSettings from_env(std::optional<bool> reverse_attachments_switch);
};

// A comma-separated list, each piece trimmed, empty pieces dropped.
std::vector<std::string> parse_list(std::string_view text);

// Descriptors of remote caps, by "{peer}::{cap}": at most 1024, each fresh for 300 seconds
// after it was stored (an eighth of the oldest make room when full).
class SchemaCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kTtl{300};

  explicit SchemaCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  void store(const std::string& peer, const std::string& cap, protocol::CapabilityDescriptor d);
  // A copy while fresh (an age of exactly the time limit is fresh); an expired entry is
  // removed and counted as an eviction and a miss.
  std::optional<protocol::CapabilityDescriptor> get(const std::string& peer,
                                                    const std::string& cap);
  // Drops the entry; counts it when there was one.
  void invalidate(const std::string& peer, const std::string& cap);
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t invalidations() const { return invalidations_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  std::size_t size() const { return entries_.size(); }

  // For tests: moves an entry's insertion time back.
  void age_for_tests(const std::string& peer, const std::string& cap, std::chrono::seconds by);

 private:
  struct Entry {
    protocol::CapabilityDescriptor descriptor;
    DateTime inserted;
  };
  std::size_t capacity_;
  ShardedMap<std::string, Entry> entries_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> invalidations_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

// Whether an error text says that a cached remote descriptor is stale.
bool is_schema_stale_error(std::string_view error);

// The embeddings of the node's own caps, under the model version they came from.
struct EmbeddingCache {
  std::optional<std::string> model_version;
  std::map<std::string, std::vector<float>> vectors;
};

// Everything the node's tasks share. Every member is created by the start and never
// replaced; the stores guard themselves.
struct NodeState {
  std::vector<p2p::Multiaddr> bootstrap_peers;
  std::optional<identity::owner_cert::OwnershipCert> owner_cert;
  std::shared_ptr<file_token_registry::FileTokenRegistry> file_tokens;
  std::shared_ptr<transport::node::NodeHandle> transport;  // none in tests without a network
  p2p::PeerId local_peer_id;
  std::string local_peer_text;
  CapabilitySet caps;
  std::shared_ptr<SchemaCache> schema_cache;
  // Files this node offers over the file protocol, by file id (lowercase hex SHA-256).
  std::shared_ptr<ShardedMap<std::string, Bytes>> registered_files;
  // Attachments received with call results, waiting to be saved (one hour).
  std::shared_ptr<pending_attachments::PendingAttachments> pending_attachments;
  // The ids of the tasks this node is serving right now, whose bridged children the node's
  // shutdown stops.
  std::shared_ptr<runtime::ServedTasks> served_tasks;
  std::shared_ptr<discovery::broadcast_cache::BroadcastCache> broadcast_cache;
  std::shared_ptr<std::mutex> embedding_model_version_mutex;
  std::shared_ptr<std::optional<std::string>> embedding_model_version;
  std::shared_ptr<std::mutex> embedding_cache_mutex;
  std::shared_ptr<EmbeddingCache> embedding_cache;
  std::shared_ptr<runtime::StreamRegistry> streams;
  task_registry::TaskRegistry tasks;
  std::shared_ptr<stats::CapStats> cap_stats;
  std::shared_ptr<breaker::CapBreaker> cap_breaker;
  std::shared_ptr<runtime::RateLimiter> rate_limiter;
  std::shared_ptr<dispatch::ConcurrencyLimiter> concurrency;
  std::shared_ptr<const runtime::AllowLists> allow_lists;
  std::shared_ptr<VisibilityCell> visibility;
  std::shared_ptr<session::SessionStore> sessions;
  std::shared_ptr<runtime::InboundAuditHook> inbound_audit_hook;
  std::shared_ptr<runtime::QuotaHook> quota_hook;
  std::shared_ptr<identity::revocation::RevocationStore> revocations;
  std::shared_ptr<approval_gate::ApprovalGate> approval_waiters;
  std::shared_ptr<approval_gate::ApprovalMap> approval_map;
  std::shared_ptr<bridge::BridgePermissionStore> bridge_permissions;
  std::shared_ptr<consent::AuditLog> audit_log;  // none when the audit directory failed
  std::shared_ptr<consent::ConsentStore> consent;
  std::shared_ptr<dispatch::IdempotencyStore> idempotency;
  bool l3_engine_available = false;
  bool unsafe_l3_fallback = false;
  bool reverse_attachments = false;

  // The node's stores built from the settings, without a transport or tasks (the start and
  // tests of the serving side use it).
  static std::shared_ptr<NodeState> create(const NodeSettings& settings, p2p::PeerId local,
                                           std::optional<std::filesystem::path> sessions_path);
};

// One round of the node's breaker probe task: each evicted cap whose probe is due now is
// called with {"prompt":"ping","__zelkProbe":true}, one after another, and the outcome goes
// back to the breaker. A cap no longer registered, or an error that reads as a rate or quota
// limit or a transport failure, is a failed probe; any other answer is a healthy one.
boost::asio::awaitable<void> probe_due_caps(std::shared_ptr<breaker::CapBreaker> breaker,
                                            CapabilitySet caps);
// One round of the node's session sweep at `now`: ends (files and entry) every session idle
// longer than the time-to-live, then the least recently used beyond the session limit.
void sweep_sessions(session::SessionStore& sessions, DateTime now);

// A hit of semantic find.
// What an announcement needs of the node: transport, peer id, owner certificate, visibility.
discovery::announce::AnnounceTarget announce_target_of(const NodeState& st);

struct FindHit {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  protocol::RegistryCapability capability;
  float similarity = 0;
};

class AgentNode {
 public:
  // Starts the transport and every store and task of the node.
  static boost::asio::awaitable<Result<AgentNode>> start(
      boost::asio::any_io_executor ex, transport::node::NodeConfig config,
      std::optional<std::filesystem::path> sessions_path = std::nullopt,
      std::optional<bool> reverse_attachments = std::nullopt);

  AgentNode(AgentNode&&) noexcept;
  AgentNode& operator=(AgentNode&&) noexcept;
  ~AgentNode();

  const std::shared_ptr<NodeState>& state() const { return state_; }
  const p2p::PeerId& local_peer_id() const { return state_->local_peer_id; }

  // Stops the inbound loop and the stream-accept task, stops the bridged children of the
  // tasks still being served (gracefully), and stops the transport when this holds the last
  // reference to its handle.
  static boost::asio::awaitable<void> shutdown(AgentNode node);

  // Ranks the node's own caps and the announced ones against the query; at most max(k, 1).
  boost::asio::awaitable<std::vector<FindHit>> find(std::string query, std::size_t k) const;
  // Publishes the node's caps by gossip and in the DHT.
  boost::asio::awaitable<Result<void>> announce_capabilities() const;

  struct Tasks;

 private:
  AgentNode(std::shared_ptr<NodeState> state, std::shared_ptr<Tasks> tasks);
  std::shared_ptr<NodeState> state_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace zelk::agent::node
