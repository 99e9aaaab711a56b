/*
 * Builds the agent node's shared state, runs its background tasks and takes the node down again.
 * Start brings up the transport, reads the settings from the environment, fills a NodeState,
 * subscribes to two topics and then spawns the inbound loop, the stream acceptor and the periodic
 * sweeps, which work on stores they share with that state. Shutdown goes the other way: it cancels
 * the two network-facing tasks, stops the bridged children, and only after letting go of the state
 * decides whether the transport may be stopped. The cap set, the breaker slot and the schema cache
 * serve the code that registers, looks up and calls caps in between.
 */
#include "agent/node.h"

#include <algorithm>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/breaker.h"
#include "agent/bridge/bridge_exec.h"
#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "agent/env_settings.h"
#include "agent/runtime/inbound.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "agent/task_registry/watchdog.h"
#include "agent/text_util.h"
#include "core/log.h"
#include "core/paths.h"
#include "discovery/broadcast_cache.h"
#include "identity/owner_keys.h"
#include "identity/revocation.h"
#include "net/runtime.h"
#include "sandbox/sandbox.h"

namespace zelk::agent::node {
namespace {

constexpr std::string_view kNodeTarget = "zelk_agent::node";
constexpr const char* kCapabilityTopic = "/zelk/capability/1.0.0";
constexpr const char* kRevocationTopic = "/zelk/revocation/1.0.0";

// Signs the peer's id with the owner's active key. When the owner file does not load or its key
// does not decode, the result is nullopt and the node simply starts without a certificate.
std::optional<identity::owner_cert::OwnershipCert> issue_owner_cert(const std::string& peer) {
  auto file = identity::owner_keys::OwnerKeyFile::load(core::zelk_home() / "owner.json");
  if (!file) return std::nullopt;
  auto key = identity::owner_keys::keypair_from_base64(file->active.private_key_base64);
  if (!key) return std::nullopt;
  return identity::owner_cert::OwnershipCert::issue(peer, *key);
}

// Every 60 s, the first round at once.
boost::asio::awaitable<void> session_sweep(std::shared_ptr<session::SessionStore> sessions) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    // Sweeping before the first wait ends sessions that ran out before the node started, since
    // NodeState::create has already loaded the stored ones.
    sweep_sessions(*sessions, now_utc());
    timer.expires_after(std::chrono::seconds(60));
    boost::system::error_code ec;
    // redirect_error puts a cancelled wait into ec instead of throwing, so the loop ends with a
    // plain return.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Waits before it evicts, because the registry has only just been built when the node starts this.
// An expired token can stay in the table for up to 30 seconds until the next round removes it.
boost::asio::awaitable<void> file_token_sweep(
    std::shared_ptr<file_token_registry::FileTokenRegistry> tokens) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::seconds(30));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    tokens->evict_expired();
  }
}

// Every second, the first round at once.
boost::asio::awaitable<void> probe_driver(std::shared_ptr<breaker::CapBreaker> breaker,
                                          CapabilitySet caps) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    auto round = probe_due_caps(breaker, caps);
    co_await std::move(round);
    // The second is counted from the end of a round, so rounds never overlap, and a cap that is
    // slow to answer its probe delays the next round.
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

boost::asio::awaitable<void> kill_and_report(std::string task_id,
                                             std::shared_ptr<runtime::AsyncQueue<int>> done) {
  auto kill = bridge::bridge_exec::kill_inflight_graceful(task_id);
  (void)co_await std::move(kill);
  // One item for each task, whatever the kill returned: shutdown pops as many items as it spawned
  // kills, and it sized the queue so that each push finds room.
  done->try_push(1);
}

// Ends a wait on `done` after two seconds when nothing closed it before.
boost::asio::awaitable<void> wait_a_little(std::shared_ptr<runtime::AsyncQueue<int>> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::seconds(2));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Closing is what ends the pop in shutdown. If the inbound loop's completion closed the queue
  // earlier, shutdown has already moved on, and this task's own pointer keeps the queue alive
  // until the timer fires.
  done->close_sender();
}

}  // namespace

boost::asio::awaitable<void> probe_due_caps(std::shared_ptr<breaker::CapBreaker> breaker,
                                            CapabilitySet caps) {
  for (const auto& id : breaker->due_probes(now_utc())) {
    // Starts as a failure, so an id whose cap has been unregistered since the breaker listed it is
    // still reported and not left without an answer.
    bool ok = false;
    if (auto cap = caps.get(id)) {
      nlohmann::json probe = {{"prompt", "ping"}, {"__zelkProbe", true}};
      auto run = cap->execute(std::move(probe));
      capability::ExecResult r = co_await std::move(run);
      // Any output counts, its content is not looked at. An error passes too when classify_failure
      // gives `other`: a cap that rejects the odd prompt with its own message has still shown that
      // it can be reached.
      if (std::holds_alternative<capability::ExecOutput>(r))
        ok = true;
      else
        ok = breaker::classify_failure(std::get<capability::ExecuteError>(r).display()) ==
             breaker::FailureClass::other;
    }
    // The clock is read again because the call may have taken long; the outcome is stamped with
    // the time it arrived, not the time the round began.
    breaker->report_probe(id, ok, now_utc());
  }
}

void sweep_sessions(session::SessionStore& sessions, DateTime now) {
  const auto ttl_ms = sessions.settings().ttl.count();
  std::vector<std::string> expired;
  std::vector<std::pair<DateTime, std::string>> by_use;
  // The visit only sorts the sessions into two lists. Removal waits until it is over, so the store
  // is not changed while it is being walked.
  sessions.for_each([&](const session::SessionContext& s) {
    // Cut down to whole milliseconds, and the limit itself is still allowed: with a time-to-live
    // of 1000 ms, an idle time of 1000.9 ms becomes 1000 and the session stays, while 1001 ms ends
    // it. A last use later than `now` gives a negative value and also stays.
    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_used_at).count();
    if (idle > ttl_ms)
      expired.push_back(s.session_id);
    else
      by_use.emplace_back(s.last_used_at, s.session_id);
  });
  for (const auto& id : expired) {
    sessions.purge_session_files(id);
    sessions.remove(id);
  }
  const std::size_t max = sessions.settings().max_sessions;
  // Measured after the expired sessions are gone. With 12 sessions, 3 of them expired and a limit
  // of 5, 9 remain, the excess is 4, and the four least recently used go.
  if (sessions.len() > max) {
    // The pairs sort by last use first, and by session id where two times are equal, so the choice
    // does not depend on the order of the visit.
    std::sort(by_use.begin(), by_use.end());
    std::size_t excess = sessions.len() - max;
    // Both bounds are needed: a session added since the visit counts in len() but is not in
    // by_use, so the excess can be larger than the list.
    for (std::size_t i = 0; i < by_use.size() && excess > 0; ++i, --excess) {
      sessions.purge_session_files(by_use[i].second);
      sessions.remove(by_use[i].second);
    }
  }
}

std::string_view display(NodeVisibility visibility) {
  switch (visibility) {
    case NodeVisibility::public_:
      return "Public";
    case NodeVisibility::gated:
      return "Gated";
    case NodeVisibility::unlisted:
      return "Unlisted";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new enumerator is not handled above.
  return "Public";
}

void BreakerSlot::set(std::shared_ptr<breaker::CapBreaker> b) {
  // The first call wins and later ones change nothing. Since breaker_ is never replaced, the raw
  // pointer that get() hands out stays good for as long as the slot lives.
  std::call_once(once_, [&] {
    breaker_ = std::move(b);
    // Published after the owning pointer is in place, so a reader that takes no lock sees either
    // null or a breaker that is already owned here.
    ready_.store(breaker_.get());
  });
}

// The three parts sit behind shared pointers, so a copy of the set is a second view of the same
// tables: the copy given to the probe task sees caps registered later.
CapabilitySet::CapabilitySet()
    : registry_(std::make_shared<CapabilityRegistry>()),
      tags_(std::make_shared<DerivedTagsMap>()),
      breaker_(std::make_shared<BreakerSlot>()) {}

void CapabilitySet::register_capability(capability::CapabilityPtr cap) {
  // Copied out first, because the cap is moved away in the next statement while the id is still
  // needed for the key and the log line.
  std::string id = cap->descriptor().id;
  auto replaced = registry_->insert(id, std::move(cap));
  // Lets go of the displaced cap, if there was one, only after the insert has returned, so that
  // its destructor does not run in the middle of the map's work.
  replaced.reset();
  log::info(kNodeTarget, "[agent] registered capability: " + id);
}

bool CapabilitySet::unregister_capability(const std::string& id) {
  // Tags and breaker entry are dropped even when no cap has this id; the result speaks for the
  // registry alone. The breaker is null until the node start has filled the slot.
  tags_->remove(id);
  if (auto* b = breaker_->get()) b->remove_entry(id);
  return registry_->remove(id).has_value();
}

// Does not check that the cap exists: tags stored for an unknown id wait in the map and take
// effect in descriptors() once such a cap is registered.
void CapabilitySet::set_derived_tags(const std::string& id, protocol::DerivedTags tags) {
  tags_->insert(id, std::move(tags));
}

// Gives null for an unknown id, so callers must test the pointer before using it.
capability::CapabilityPtr CapabilitySet::get(const std::string& id) const {
  return registry_->get_cloned(id).value_or(nullptr);
}

capability::CapabilityPtr CapabilitySet::get(const std::string& id, std::size_t id_hash) const {
  return registry_->get_cloned(CapabilityRegistry::with_hash(id, id_hash)).value_or(nullptr);
}

std::vector<protocol::CapabilityDescriptor> CapabilitySet::descriptors() const {
  std::vector<protocol::CapabilityDescriptor> out;
  registry_->for_each([&](const std::string&, const capability::CapabilityPtr& cap) {
    protocol::CapabilityDescriptor d = cap->descriptor();
    // Works on a copy, so the cap's own descriptor keeps its tags. The lookup uses the id the
    // descriptor reports now, not the key the cap was registered under.
    if (auto tags = tags_->get(d.id)) d.derived_tags = *tags;
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size() because a trailing comma leaves start exactly there. For " a,
  // ,b," the pieces are " a", " ", "b" and a last empty one, which gives {a, b}; an empty text
  // gives an empty list.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

NodeSettings NodeSettings::from_env(std::optional<bool> reverse_attachments_switch) {
  NodeSettings s;
  // Only the exact text "1" turns this on; "true" or "yes", which the attachment switch below
  // accepts, do not.
  s.unsafe_l3_fallback =
      env_text("ZELK_ALLOW_UNSAFE_L3_FALLBACK") == std::optional<std::string>("1");
  s.file_token_ttl = std::chrono::seconds(env_unsigned("ZELK_FILE_TOKEN_TTL_SECS", 300));
  s.file_token_max_bytes = env_unsigned("ZELK_FILE_TOKEN_MAX_BYTES", 524'288'000);
  // The caller's switch outranks the variable in both directions, so false from the caller keeps
  // the feature off whatever the environment says.
  if (reverse_attachments_switch) {
    s.reverse_attachments = *reverse_attachments_switch;
  } else if (auto v = env_text("ZELK_FEATURE_REVERSE_ATTACHMENTS")) {
    const std::string l = ascii_lower(*v);
    s.reverse_attachments = l == "1" || l == "on" || l == "yes" || l == "true";
  }
  const std::uint64_t rate = env_unsigned("ZELK_RATE_LIMIT_PER_SEC", 20);
  // A value beyond 32 bits gives the default instead of being cut off: 4294967296 would otherwise
  // become 0.
  s.rate_limit_per_sec = rate > UINT32_MAX ? 20 : static_cast<std::uint32_t>(rate);
  s.rate_limit_window_ms = env_unsigned("ZELK_RATE_LIMIT_WINDOW_MS", 1000);
  if (s.rate_limit_window_ms == 0) s.rate_limit_window_ms = 1;
  s.max_concurrent_tasks = env_unsigned("ZELK_MAX_CONCURRENT_TASKS", 20);
  s.max_concurrent_tasks_per_client = env_unsigned("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", 5);
  if (auto v = env_text("ZELK_VISIBILITY")) {
    const std::string l = ascii_lower(*v);
    if (l == "unlisted") s.visibility = NodeVisibility::unlisted;
    if (l == "gated") s.visibility = NodeVisibility::gated;
  }
  if (auto v = env_text("ZELK_ALLOWED_PEER_IDS")) {
    auto items = parse_list(*v);
    // The list is set only when a piece is left after trimming, so a variable holding just commas
    // and blanks is the same as no variable.
    if (!items.empty()) s.allow_lists.allowed_peer_ids.emplace(items.begin(), items.end());
  }
  if (auto v = env_text("ZELK_ALLOWED_OWNERS")) {
    auto items = parse_list(*v);
    if (!items.empty()) s.allow_lists.allowed_owners.emplace(items.begin(), items.end());
  }
  s.approval_timeout = std::chrono::seconds(env_unsigned("ZELK_APPROVAL_TIMEOUT_SECS", 300));
  return s;
}

void SchemaCache::store(const std::string& peer, const std::string& cap,
                        protocol::CapabilityDescriptor d) {
  // Room is made before the insert, and also when the key is already stored, since the check looks
  // at the size alone.
  if (entries_.size() >= capacity_) {
    std::vector<std::pair<std::string, DateTime>> stamps;
    entries_.for_each(
        [&](const std::string& key, const Entry& e) { stamps.emplace_back(key, e.inserted); });
    std::stable_sort(stamps.begin(), stamps.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // An eighth goes at once, so the scan and sort are not repeated for each store into a full
    // cache: 1024 entries lose 128. A capacity below 8 would give 0, hence the floor of 1, and the
    // outer min covers a list shorter than that.
    const std::size_t n = std::min(stamps.size(), std::max<std::size_t>(capacity_ / 8, 1));
    for (std::size_t i = 0; i < n; ++i)
      if (entries_.remove(stamps[i].first)) ++evictions_;
  }
  entries_.insert(peer + "::" + cap, Entry{std::move(d), now_utc()});
}

std::optional<protocol::CapabilityDescriptor> SchemaCache::get(const std::string& peer,
                                                               const std::string& cap) {
  const std::string key = peer + "::" + cap;
  auto entry = entries_.get_cloned(key);
  if (!entry) {
    ++misses_;
    return std::nullopt;
  }
  const auto age = now_utc() - entry->inserted;
  // A negative age (the clock went back) counts as older than any limit.
  if (age >= std::chrono::nanoseconds(0) && age <= kTtl) {
    ++hits_;
    // The entry is a copy from the map, so moving its descriptor out leaves the cached one whole.
    return std::move(entry->descriptor);
  }
  entries_.remove(key);
  ++evictions_;
  // Each lookup adds to exactly one of hits and misses, so their sum is the number of lookups; an
  // expired entry adds to evictions on top.
  ++misses_;
  return std::nullopt;
}

void SchemaCache::invalidate(const std::string& peer, const std::string& cap) {
  if (entries_.remove(peer + "::" + cap)) ++invalidations_;
}

void SchemaCache::age_for_tests(const std::string& peer, const std::string& cap,
                                std::chrono::seconds by) {
  auto entry = entries_.get_cloned(peer + "::" + cap);
  if (!entry) return;
  entry->inserted -= by;
  // Written with a plain insert, because store() would stamp the entry with the current time and
  // might evict others.
  entries_.insert(peer + "::" + cap, std::move(*entry));
}

bool is_schema_stale_error(std::string_view error) {
  // The text is lowered once and searched for parts, so the entries of the list must be lower case
  // themselves. "Error: Capability Not Found" matches, as does any message that contains the word
  // schema.
  const std::string l = ascii_lower(error);
  for (const char* s : {"unauthorized", "capability not found", "schema", "input schema invalid",
                        "e_feature_unsupported"})
    if (l.find(s) != std::string::npos) return true;
  return false;
}

// Leaves transport, bootstrap peers and owner certificate unset; start fills them in before it
// spawns the tasks.
std::shared_ptr<NodeState> NodeState::create(const NodeSettings& settings, p2p::PeerId local,
                                             std::optional<std::filesystem::path> sessions_path) {
  auto st = std::make_shared<NodeState>();
  st->local_peer_id = local;
  st->local_peer_text = local.to_string();
  // Looked up once, so an engine that appears later is noticed only by a newly created state.
  st->l3_engine_available = sandbox::detect_l3_engine() != sandbox::SandboxEngine::none;
  st->unsafe_l3_fallback = settings.unsafe_l3_fallback;
  st->file_tokens = std::make_shared<file_token_registry::FileTokenRegistry>(
      settings.file_token_ttl, settings.file_token_max_bytes);
  st->reverse_attachments = settings.reverse_attachments;
  st->schema_cache = std::make_shared<SchemaCache>();
  st->registered_files = std::make_shared<ShardedMap<std::string, Bytes>>();
  st->served_tasks = std::make_shared<runtime::ServedTasks>();
  st->pending_attachments =
      std::make_shared<pending_attachments::PendingAttachments>(filters::Ttl{3600, 0});
  st->broadcast_cache = std::make_shared<discovery::broadcast_cache::BroadcastCache>();
  st->embedding_model_version_mutex = std::make_shared<std::mutex>();
  st->embedding_model_version = std::make_shared<std::optional<std::string>>();
  st->embedding_cache_mutex = std::make_shared<std::mutex>();
  st->embedding_cache = std::make_shared<EmbeddingCache>();
  st->streams = std::make_shared<runtime::StreamRegistry>();
  st->cap_stats = std::make_shared<stats::CapStats>();
  st->cap_breaker = std::make_shared<breaker::CapBreaker>(breaker::BreakerSettings{});
  // The statistics, the cap set's slot and cap_breaker must all refer to one breaker. With
  // separate ones, unregistering a cap would clear an entry in a breaker that the probe task does
  // not read.
  st->cap_stats->attach_breaker(st->cap_breaker);
  st->caps.breaker_slot()->set(st->cap_breaker);
  st->rate_limiter = std::make_shared<runtime::RateLimiter>(settings.rate_limit_per_sec,
                                                            settings.rate_limit_window_ms);
  st->concurrency = dispatch::ConcurrencyLimiter::create(settings.max_concurrent_tasks,
                                                         settings.max_concurrent_tasks_per_client);
  // A const copy that cannot change after this point, so tasks can read it without a lock.
  st->allow_lists = std::make_shared<const runtime::AllowLists>(settings.allow_lists);
  st->visibility = std::make_shared<VisibilityCell>(settings.visibility);
  st->sessions =
      std::make_shared<session::SessionStore>(session::SessionSettings::from_env(sessions_path));
  st->sessions->load();
  st->inbound_audit_hook = std::make_shared<runtime::InboundAuditHook>();
  st->quota_hook = std::make_shared<runtime::QuotaHook>();
  auto revs = identity::revocation::RevocationStore::load(identity::revocation::revocations_path());
  if (revs) {
    st->revocations = std::make_shared<identity::revocation::RevocationStore>(std::move(*revs));
  } else {
    log::warn(kNodeTarget, "[agent] revocation store load failed, falling back to in-memory: " +
                               revs.error().message());
    st->revocations = std::make_shared<identity::revocation::RevocationStore>(
        identity::revocation::RevocationStore::in_memory());
  }
  st->approval_waiters = std::make_shared<approval_gate::ApprovalGate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.approval_timeout));
  st->approval_map = std::make_shared<approval_gate::ApprovalMap>();
  const auto audit_dir = core::zelk_home() / "audit";
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. The node then runs with a null
  // audit_log, which is why shutdown tests the pointer before using it.
  std::filesystem::create_directories(audit_dir, ec);
  if (ec) {
    log::warn(kNodeTarget, "[agent] failed to create audit dir " + audit_dir.string() + ": " +
                               ec.message() + " — consent audit disabled");
  } else {
    st->audit_log = std::make_shared<consent::AuditLog>(audit_dir);
  }
  st->bridge_permissions = std::make_shared<bridge::BridgePermissionStore>();
  // Has to come after the audit log is decided, because the store is handed the pointer as it
  // stands at this moment, null included.
  st->consent = std::make_shared<consent::ConsentStore>(st->audit_log);
  st->idempotency = std::make_shared<dispatch::IdempotencyStore>();
  return st;
}

// The two tasks the shutdown stops. Each spawned task's completion handler holds this, so its
// cancellation signal lives as long as the task. Each task runs on a strand of its own over the
// node's executor, or, on a loop of the runtime (which one thread runs already), on the loop
// itself: the request handlers the inbound loop spawns run where it runs, and each of their
// resumptions would otherwise pass through the strand's queue.
struct AgentNode::Tasks {
  boost::asio::any_io_executor inbound_strand;
  boost::asio::any_io_executor accept_strand;
  boost::asio::cancellation_signal inbound_cancel;
  // Closed by the inbound loop's completion: the shutdown waits for it (briefly) so that the
  // loop's references to the node are gone before it decides about the transport.
  std::shared_ptr<runtime::AsyncQueue<int>> inbound_done =
      std::make_shared<runtime::AsyncQueue<int>>(1);
  boost::asio::cancellation_signal accept_cancel;
  explicit Tasks(const boost::asio::any_io_executor& ex)
      : inbound_strand(own_strand(ex)), accept_strand(own_strand(ex)) {}
  static boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& ex) {
    if (net::is_runtime_loop(ex)) return ex;
    return boost::asio::make_strand(ex);
  }
};

AgentNode::AgentNode(std::shared_ptr<NodeState> state, std::shared_ptr<Tasks> tasks)
    : state_(std::move(state)), tasks_(std::move(tasks)) {}
// A moved-from node has null state_ and tasks_, so neither local_peer_id() nor shutdown may be
// used on it: both dereference state_.
AgentNode::AgentNode(AgentNode&&) noexcept = default;
AgentNode& AgentNode::operator=(AgentNode&&) noexcept = default;
AgentNode::~AgentNode() = default;

boost::asio::awaitable<Result<AgentNode>> AgentNode::start(
    boost::asio::any_io_executor ex, transport::node::NodeConfig config,
    std::optional<std::filesystem::path> sessions_path, std::optional<bool> reverse_attachments) {
  // Copied before the config is moved into the transport start, which leaves nothing to read from
  // it afterwards.
  std::vector<p2p::Multiaddr> bootstrap = config.bootstrap_peers;
  auto starting = transport::node::NodeHandle::start(ex, std::move(config));
  Result<transport::node::NodeHandle> handle = co_await std::move(starting);
  if (!handle) co_return std::move(handle).error();
  const p2p::PeerId local = handle->local_peer_id();
  log::info(kNodeTarget, "[agent] node started, peerId = " + local.to_string());
  // Taken while the handle is still a local value; the receiver goes to the inbound loop and the
  // handle moves into the shared pointer.
  transport::node::EventReceiver events = handle->take_events();
  auto transport = std::make_shared<transport::node::NodeHandle>(std::move(*handle));

  const NodeSettings settings = NodeSettings::from_env(reverse_attachments);
  auto st = NodeState::create(settings, local, std::move(sessions_path));
  st->bootstrap_peers = std::move(bootstrap);
  st->transport = transport;

  // The subscriptions come before any task is spawned here, so a failure can return at once
  // without leaving a task that holds the state.
  for (const char* topic : {kCapabilityTopic, kRevocationTopic}) {
    auto sub = transport->subscribe(topic);
    Result<void> r = co_await std::move(sub);
    if (!r) co_return std::move(r).error();
  }
  st->owner_cert = issue_owner_cert(st->local_peer_text);
  if (st->owner_cert) {
    log::info(kNodeTarget, "[agent] published as owner pubkey=" +
                               st->owner_cert->owner_pubkey.substr(0, 16) + "…");
  }

  auto watched = task_registry::watched(st->tasks);
  boost::asio::co_spawn(ex, task_registry::run_task_sweeper(watched), boost::asio::detached);
  boost::asio::co_spawn(ex, task_registry::run_idle_watchdog(watched), boost::asio::detached);

  auto tasks = std::make_shared<Tasks>(ex);
  boost::asio::co_spawn(tasks->inbound_strand, runtime::run_inbound_loop(st, std::move(events)),
                        boost::asio::bind_cancellation_slot(
                            tasks->inbound_cancel.slot(),
                            [tasks](std::exception_ptr) { tasks->inbound_done->close_sender(); }));
  // These three get only the stores they need, not the NodeState. Shutdown does not cancel them,
  // so a reference to the state in one of them would keep the transport's count above one and the
  // transport would never be stopped.
  boost::asio::co_spawn(ex, session_sweep(st->sessions), boost::asio::detached);
  boost::asio::co_spawn(ex, file_token_sweep(st->file_tokens), boost::asio::detached);
  boost::asio::co_spawn(ex, probe_driver(st->cap_breaker, st->caps), boost::asio::detached);
  boost::asio::co_spawn(tasks->accept_strand,
                        runtime::accept_streams(transport->streams(), st->streams),
                        boost::asio::bind_cancellation_slot(tasks->accept_cancel.slot(),
                                                            [tasks](std::exception_ptr) {}));
  co_return AgentNode(std::move(st), std::move(tasks));
}

boost::asio::awaitable<void> AgentNode::shutdown(AgentNode node) {
  if (node.tasks_) {
    std::shared_ptr<Tasks> t = std::move(node.tasks_);
    // A cancellation signal may not be used from two threads at once, so the emit is posted to the
    // executor its task runs on. The captured pointer keeps the signal alive until the post has
    // run.
    boost::asio::post(t->inbound_strand,
                      [t] { t->inbound_cancel.emit(boost::asio::cancellation_type::terminal); });
    boost::asio::post(t->accept_strand,
                      [t] { t->accept_cancel.emit(boost::asio::cancellation_type::terminal); });
    auto ex = co_await boost::asio::this_coro::executor;
    // The pop below waits for the queue to close, either by the inbound loop's completion or by
    // this timer, so a loop that does not end holds up the shutdown for about two seconds at most.
    boost::asio::co_spawn(ex, wait_a_little(t->inbound_done), boost::asio::detached);
    (void)co_await t->inbound_done->pop();
  }
  // The bridged children of the tasks still being served are stopped (gracefully, all at
  // once) before the node lets go of its stores.
  std::vector<std::string> served;
  // The ids are copied because tasks can finish and leave the table while the kills below are
  // awaited.
  node.state_->served_tasks->for_each([&](const std::string& id, bool) { served.push_back(id); });
  if (!served.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<runtime::AsyncQueue<int>>(served.size());
    for (const auto& id : served)
      boost::asio::co_spawn(ex, kill_and_report(id, done), boost::asio::detached);
    // The kills run side by side, so for three tasks this waits for three items, about as long as
    // the slowest kill and not the sum of them.
    for (std::size_t i = 0; i < served.size(); ++i) (void)co_await done->pop();
  }
  // The consent-check lines still held for a loop turn that did not come.
  if (node.state_->audit_log) node.state_->audit_log->write_held();
  // Copied before the state is released, since this is the only way to reach the transport
  // afterwards.
  std::shared_ptr<transport::node::NodeHandle> handle = node.state_->transport;
  node.state_.reset();
  // If the node held the last reference to its state, the reset took the count from 2 to 1 and the
  // transport is stopped here. If a task still holds the state, the count stays at 2 or more, and
  // moving the handle out would empty it under that task, so it is left alone.
  if (handle && handle.use_count() == 1) {
    auto stopping = transport::node::NodeHandle::shutdown(std::move(*handle));
    co_await std::move(stopping);
  }
}

}  // namespace zelk::agent::node
