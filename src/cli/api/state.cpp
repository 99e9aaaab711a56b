/*
 * Builds the shared state of the local API and holds the helpers its handlers call.
 * AppState::create opens the audit database first, since only that failure stops it, and then sets
 * up the token, the approval parts and the caches, degrading or ignoring what goes wrong there.
 * Copies of the state share these parts through shared pointers, so a permit taken or a drain flag
 * set through one copy is seen by the others. The hook installers feed served calls into the same
 * audit database, and stop_background cancels the cleanup task before flushing the queued audit
 * rows.
 */
#include "cli/api/state.h"

#include <atomic>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/approval_queue_cleanup.h"
#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "agent/env_settings.h"
#include "agent/pending_attachments.h"
#include "agent/stats.h"
#include "cli/cmds/quota.h"
#include "cli/std_streams.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "identity/owner_keys.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::api::state {

// Held through a shared_ptr, so copies of a BackgroundTask handle cancel through the same signal;
// the mutex makes concurrent stop() calls emit one after another.
struct BackgroundTask::Impl {
  std::mutex mutex;
  boost::asio::cancellation_signal signal;
};

namespace {

constexpr const char* kStateTarget = "zelk::api::state";

// Seconds: one hour by default, at least one minute, at most 30 days (30 * 86400 = 2592000).
constexpr std::uint64_t kGrantTtlDefault = 3600;
constexpr std::uint64_t kGrantTtlMin = 60;
constexpr std::uint64_t kGrantTtlMax = 2'592'000;
constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

// Takes an unsigned char because std::isspace is undefined for negative values other than EOF;
// callers cast plain chars first.
bool is_blank(unsigned char c) {
  return std::isspace(c) != 0;
}

// The result is a view into the caller's text, so it must not outlive that text. Input of nothing
// but blanks gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A key file that fails to load gives no fingerprint rather than an error, so the state can still
// be built without an owner key.
std::optional<std::string> owner_fingerprint() {
  auto file = identity::owner_keys::OwnerKeyFile::load(identity::zelk_dir() / "owner.json");
  if (!file) return std::nullopt;
  return file->active.fingerprint;  // the rest, private keys included, is dropped here
}

// Turns a failed token setup into a warning and an empty string, so that AppState::create carries
// on and only the admin routes are lost.
std::string admin_token_or_empty() {
  auto token = init_admin_token();
  if (token) return std::move(*token);
  log::warn(kStateTarget, "[api] init_admin_token failed: " + token.error().message() +
                              "; admin endpoints unreachable until fixed");
  return {};
}

// An interval of 0 seconds turns the cleanup off and gives no task. Otherwise the coroutine is
// spawned detached, with its cancellation slot tied to the signal in Impl; that binding is what
// lets stop() reach it later.
std::optional<BackgroundTask> start_cleanup(
    boost::asio::any_io_executor ex,
    std::shared_ptr<agent::approval_queue::GuardedApprovalQueue> queue) {
  const std::uint64_t secs = env_unsigned("ZELK_APPROVAL_QUEUE_CLEANUP_SECS", 30);
  if (secs == 0) return std::nullopt;
  auto impl = std::make_shared<BackgroundTask::Impl>();
  boost::asio::co_spawn(
      ex,
      agent::approval_queue::approval_queue_cleanup(std::move(queue), std::chrono::seconds(secs)),
      boost::asio::bind_cancellation_slot(impl->signal.slot(), boost::asio::detached));
  return BackgroundTask(std::move(impl));
}

}  // namespace

// Only requests the end: it emits the signal and returns without waiting for the coroutine to
// finish.
void BackgroundTask::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->signal.emit(boost::asio::cancellation_type::terminal);
}

// Takes a permit without ever blocking. A failed exchange reloads n with the current count, so the
// loop retries on fresh data and gives up at zero. With one permit left and two callers that both
// read 1, one swaps it to 0 and the other sees n become 0 and returns false.
bool PermitPool::try_acquire() {
  std::uint64_t n = available_.load();
  while (n > 0)
    if (available_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Call exactly once for each successful try_acquire(): the count is not checked against the
// initial size, so an extra release would raise the limit for good.
void PermitPool::release() {
  available_.fetch_add(1);
}

std::filesystem::path admin_token_path() {
  return identity::zelk_dir() / ".admin-token";
}

Result<std::string> init_admin_token() {
  const auto path = admin_token_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    auto text = read_file(path);
    // An existing file that cannot be read is an error, not a reason to create a new token, so a
    // token already in use is not overwritten.
    if (!text) return text.error().context("read " + path.string());
    const auto token = trim_blanks(*text);
    if (!token.empty()) return std::string(token);
  }
  std::array<std::uint8_t, 32> raw{};
  crypto::fill_random(raw);
  std::string token = hex_encode(raw);
  // The raw bytes are cleared as soon as the hex form exists; from here on the token lives only in
  // the string.
  crypto::wipe(raw);
  std::filesystem::create_directories(path.parent_path(), ec);  // the write reports problems
  // Written with mode 600 before it has any content: no moment where others may read it.
  auto written = write_file_atomic(path, token, FileMode::private_);
  if (!written) return written.error().context("write " + path.string());
  return token;
}

// Unset or unparsable text gives the default, while a number out of range is clamped to the nearer
// bound: "30" gives 60 and "3000000" gives 2592000, each with one warning. `warnings` may be null,
// and the messages are then dropped.
std::uint64_t grant_ttl_from_env(std::vector<std::string>* warnings) {
  const auto text = agent::env_text("ZELK_APPROVAL_GRANT_TTL_SECS");
  if (!text) return kGrantTtlDefault;
  auto warn = [&](std::string line) {
    if (warnings) warnings->push_back(std::move(line));
  };
  const auto value = parse_unsigned(*text);
  if (!value) {
    warn("[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=" + *text + " invalid; using default 3600s");
    return kGrantTtlDefault;
  }
  if (*value < kGrantTtlMin) {
    warn("[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=" + *text +
         " below min 60s; clamped to 60s");
    return kGrantTtlMin;
  }
  if (*value > kGrantTtlMax) {
    warn("[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=" + *text +
         " above max 2592000s; clamped to 2592000s");
    return kGrantTtlMax;
  }
  return *value;
}

namespace {
// Wider than a port, with 0 kept as the mark for "not set", so storing 0 brings back the fallbacks
// in local_api_port().
std::atomic<std::uint32_t> g_local_api_port{0};  // 0: not set by the daemon
}

void set_local_api_port(std::uint16_t port) {
  g_local_api_port.store(port);
}

std::uint16_t local_api_port() {
  if (auto set = g_local_api_port.load()) return static_cast<std::uint16_t>(set);
  const auto text = agent::env_text("ZELK_API_PORT");
  if (!text) return 7878;
  const auto value = parse_unsigned(*text);
  // The range is checked before the narrowing cast, which would otherwise wrap: 70000 would become
  // port 4464 instead of falling back to 7878.
  if (!value || *value > 65535) return 7878;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::filesystem::path> find_session_dir(std::string_view session_id) {
  // Must come before the id is joined to a path, since an id with separators or ".." could lead
  // outside the sessions directories.
  if (!core::is_plain_name(session_id)) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator agents(identity::zelk_dir() / "agents", ec);
  if (ec) return std::nullopt;
  for (auto it = agents; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code cec;
    std::filesystem::directory_iterator callers(it->path() / "callers", cec);
    // An agent without a readable callers directory is skipped and the search goes on with the
    // next one. The inner loop has its own error code, so such a miss does not end the outer loop.
    if (cec) continue;
    for (auto c = callers; c != std::filesystem::directory_iterator(); c.increment(cec)) {
      if (cec) break;
      const auto candidate = c->path() / "sessions" / std::string(session_id);
      std::error_code dec;
      if (std::filesystem::is_directory(candidate, dec)) return candidate;
    }
  }
  return std::nullopt;
}

void audit_outbound_call(agent::stats::CapStats& cap_stats, store::AuditDb& db,
                         std::string_view capability, bool ok, std::uint64_t latency_ms,
                         std::optional<std::string> task_id,
                         std::optional<std::string> parent_task_id, bool wake_writer) {
  // The statistics are updated directly, while the audit row is only queued, so a caller sees the
  // new outcome before the row is necessarily in the database.
  cap_stats.note_outcome(capability, ok, latency_ms, std::nullopt);
  auto entry = store::AuditEntry::create(store::AuditDirection::outbound, std::string(capability));
  entry.ok = ok;
  entry.latency_ms = latency_ms;
  entry.task_id = std::move(task_id);
  entry.parent_task_id = std::move(parent_task_id);
  if (wake_writer)
    store::queue_audit(db, std::move(entry));
  else
    store::queue_audit_unwoken(db, std::move(entry));
}

void install_inbound_audit_hook(agent::node::NodeState& node, store::SharedAuditDb db) {
  if (!node.inbound_audit_hook) return;
  // The callback is replaced under the hook's mutex. It captures its own share of the database,
  // which therefore stays open for as long as the hook is installed.
  std::lock_guard lock(node.inbound_audit_hook->mutex);
  node.inbound_audit_hook->callback = [db = std::move(db)](const agent::runtime::CallReport& r) {
    auto entry = store::AuditEntry::create(store::AuditDirection::inbound, r.cap_id);
    entry.ok = r.ok;
    entry.latency_ms = r.latency_ms;
    entry.caller_peer_id = r.caller_peer_id;
    entry.session_id = r.session_id;
    entry.usage = r.usage;
    store::queue_audit(*db, std::move(entry), r.error);
  };
}

void install_quota_hook(agent::node::NodeState& node, store::SharedAuditDb db) {
  if (!node.quota_hook) return;
  std::lock_guard lock(node.quota_hook->mutex);
  // Only the caller counts for the quota; the second argument is ignored, and the check's result
  // is handed back unchanged.
  node.quota_hook->callback = [db = std::move(db)](std::string_view caller, std::string_view) {
    return cmds::quota::check_caller_quota(*db, caller);
  };
}

// Prunes before the first wait, so a daemon restarted more often than once a day still prunes. A
// failed prune is logged and tried again a day later. Cancelling the wait makes it throw, which is
// what ends the endless loop.
boost::asio::awaitable<void> audit_retention_task(store::SharedAuditDb db, std::uint32_t days) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    auto pruned = store::prune_audit(*db, days);
    if (!pruned)
      log::warn(kStateTarget, "[audit] prune failed: " + pruned.error().message());
    else if (*pruned > 0)
      log::info(kStateTarget, "[audit] pruned " + std::to_string(*pruned) + " entries > " +
                                  std::to_string(days) + "d");
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

Result<AppState> AppState::create(boost::asio::any_io_executor ex,
                                  std::shared_ptr<agent::node::AgentNode> node,
                                  std::uint64_t task_timeout_secs) {
  // Fetched in its own statement because `node` is moved in the call below, and the order in which
  // arguments are evaluated is unspecified.
  auto node_state = node->state();
  return create(std::move(ex), std::move(node_state), std::move(node), task_timeout_secs);
}

// `node_state` must not be null, as it is dereferenced at once; `node` may be.
Result<AppState> AppState::create(boost::asio::any_io_executor ex,
                                  std::shared_ptr<agent::node::NodeState> node_state,
                                  std::shared_ptr<agent::node::AgentNode> node,
                                  std::uint64_t task_timeout_secs) {
  AppState s;
  s.node = std::move(node);
  s.node_state = std::move(node_state);
  s.cap_stats = s.node_state->cap_stats;
  s.tasks = s.node_state->tasks;

  auto db = store::open_audit_db(store::audit_db_path());
  if (!db) return db.error().context("open ~/.zelk/zelk.db (audit)");
  s.db = std::move(*db);

  s.owner_key_fingerprint = owner_fingerprint();
  s.admin_token = admin_token_or_empty();

  std::vector<std::string> warnings;
  const std::uint64_t grant_ttl = grant_ttl_from_env(&warnings);
  for (const auto& line : warnings) err_stream() << line << "\n";
  agent::approval::set_approval_grant_ttl_secs(static_cast<std::int64_t>(grant_ttl));

  s.bridge_permissions = std::make_shared<agent::bridge::BridgePermissionStore>();
  std::shared_ptr<agent::consent::AuditLog> jsonl_log;
  {
    const auto dir = core::zelk_home() / "audit";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // If the directory cannot be created the log stays null, and the approval API is built without
    // it.
    if (!ec) jsonl_log = std::make_shared<agent::consent::AuditLog>(dir);
  }
  s.approval_queue = std::make_shared<agent::approval_queue::GuardedApprovalQueue>();
  // Gets the same queue as the cleanup task and the global slot, so all of them work on one set of
  // pending approvals.
  s.approval_api =
      std::make_shared<agent::approval::ApprovalApiState>(agent::approval::ApprovalApiState{
          agent::approval::ApprovalApiState::auth_token_from_env(), s.approval_queue,
          s.node_state->consent, s.bridge_permissions, std::move(jsonl_log)});
  // The optional sits behind a shared_ptr so that copies of the state share one handle; it is
  // empty when the cleanup is turned off.
  s.approval_cleanup =
      std::make_shared<std::optional<BackgroundTask>>(start_cleanup(ex, s.approval_queue));

  agent::approval::set_global_shared_map(std::make_shared<agent::approval::LinkMap>());
  agent::approval::set_global_approval_queue(s.approval_queue);

  s.inbox = std::make_shared<Inbox>();
  s.reputation = ReputationStore::create({.path = store::audit_db_path()});
  s.user_actions = std::make_shared<user_action::UserActionDispatcher>();

  auto chain = std::make_shared<ChainApprovalQueue>(identity::zelk_dir() / "approvals" / "pending",
                                                    ChainApprovalQueue::timeout_from_env());
  {
    std::error_code ec;
    std::filesystem::create_directories(chain->pending_dir(), ec);  // a failure is ignored
  }
  s.chain_approvals = std::move(chain);

  s.find_cache.entries = std::make_shared<ShardedMap<std::string, FindCacheEntry>>();
  s.draining = std::make_shared<std::atomic<bool>>(false);
  s.pending_attachments = std::make_shared<agent::pending_attachments::PendingAttachments>(
      agent::filters::Ttl{3600, 0});
  std::uint64_t permits = env_unsigned("ZELK_REVERSE_FETCH_CONCURRENCY", 3);
  // At least one permit is kept, so a setting of 0 still lets fetches run, one at a time.
  permits = std::clamp<std::uint64_t>(permits, 1, kMaxPermits);
  s.reverse_fetch_limit = std::make_shared<PermitPool>(permits);
  s.task_timeout_secs = task_timeout_secs;
  return s;
}

// Const because it acts only through shared pointers. The null checks let it run on a state that
// was never fully built.
void AppState::stop_background() const {
  if (approval_cleanup && *approval_cleanup) (*approval_cleanup)->stop();
  if (db) store::flush_audit(*db);
}

}  // namespace zelk::cli::api::state
