#include "agent/runtime/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/breaker.h"
#include "agent/consent.h"
#include "agent/dispatch/boundary.h"
#include "agent/dispatch/call_checks.h"
#include "agent/dispatch/caller.h"
#include "agent/dispatch/inband_keys.h"
#include "agent/dispatch/workspace_snapshot.h"
#include "agent/runtime/async_queue.h"
#include "agent/runtime/async_task.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "codec/codec.h"
#include "core/log.h"
#include "core/metrics.h"
#include "discovery/broadcast_cache.h"
#include "identity/revocation.h"
#include "net/runtime.h"
#include "protocol/probe.h"
#include "protocol/schema.h"
#include "transport/peer_text.h"

namespace zelk::agent::runtime {
namespace {

constexpr std::string_view kInboundTarget = "zelk_agent::runtime::inbound";

void inbound_warn(const std::string& m) {
  log::emit({log::Level::warn, kInboundTarget, m});
}

protocol::AgentResponse task_failed(std::string task_id, std::string error) {
  return protocol::TaskFailed{std::move(task_id), std::move(error), std::nullopt};
}

// Observes the dispatch duration when the synchronous run ends, however it ends (unless the
// timer was handed on to the part of the run that waits).
struct TimerGuard {
  std::optional<dispatch::DispatchTimer> timer;
  ~TimerGuard() {
    if (timer) dispatch::observe_dispatch_duration(*timer);
  }
};

const std::string* request_task_id(const protocol::AgentRequest& r) {
  if (auto* t = std::get_if<protocol::TaskRequest>(&r)) return &t->task_id;
  return nullptr;
}

class NodeLister : public protocol::probe::CapabilityLister {
 public:
  explicit NodeLister(const node::CapabilitySet& caps) : caps_(caps) {}
  std::vector<protocol::CapabilityDescriptor> descriptors() const override {
    return caps_.descriptors();
  }

 private:
  const node::CapabilitySet& caps_;
};

std::string session_choice(node::NodeState& node, const protocol::TaskRequest& req,
                           const std::string& caller, std::optional<std::string>& chosen,
                           DateTime now) {
  if (req.new_session)
    chosen.reset();
  else if (req.session_id)
    chosen = req.session_id;
  else
    chosen = node.sessions->find_for_caller(caller, req.capability, now);
  return {};
}

// The consent-check lines the loop holds reach the file before a call goes on to its run or
// its answer: after one round of the loop (the other requests of the turn have run their
// checks by then), in one write with theirs, when other lines are likely to join and the call
// may wait (its slot stays taken meanwhile); else at once.
boost::asio::awaitable<void> write_held_audit_lines(bool may_wait) {
  if (dispatch::held_audit_lines_wait_a_round(may_wait)) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto yielding = boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(yielding);
  }
  dispatch::write_held_audit_lines();
}

// An answer known before anything waits (a refused task).
boost::asio::awaitable<protocol::AgentResponse> answer_now(protocol::AgentResponse response,
                                                           bool may_wait) {
  if (dispatch::audit_lines_held()) {
    auto writing = write_held_audit_lines(may_wait);
    co_await std::move(writing);
  }
  co_return response;
}

// The handler task that answers the request: a synchronous task's run sends the answer
// itself; any other answer is awaited here, then sent.
boost::asio::awaitable<void> answer_inbound(std::shared_ptr<node::NodeState> node,
                                            boost::asio::awaitable<protocol::AgentResponse> serving,
                                            InboundReply reply) {
  protocol::AgentResponse response = co_await std::move(serving);
  send_inbound_answer(*node, std::move(response), reply);
}

// Where a request's answer goes once it is known: from a task of its own on `ex`, to the
// reply's destination (the caller's, taken from it only by the task or the run that answers).
struct SentAnswer {
  const boost::asio::any_io_executor& ex;
  InboundReply& reply;
  void answer(std::shared_ptr<node::NodeState> node,
              boost::asio::awaitable<protocol::AgentResponse> serving) {
    auto answering = answer_inbound(std::move(node), std::move(serving), std::move(reply));
    boost::asio::co_spawn(ex, std::move(answering), boost::asio::detached);
  }
  void run(std::shared_ptr<node::NodeState> node, TaskRunMaker make_run, SyncAnswer&& answer) {
    start_sync_task(ex, std::move(node), make_run, std::move(answer), std::move(reply));
  }
};

// (A) a synchronous task: the checks run at once, none of them waits; what waits is the run.
// `caller_id` may be the finisher's own: it is not read once the finisher has the answer.
// `inband` is what the input may hold of the in-band keys (the steps for keys it cannot hold
// are skipped).
void serve_sync_task(std::shared_ptr<node::NodeState> node, protocol::TaskRequest& req,
                     const p2p::PeerId& caller_id, SentAnswer& finish,
                     dispatch::InbandLook inband) {
  // The caller's text and the task id go into the call's ids, kept once for its context and its
  // run (the session id joins them once the call has one); of what the node believes about the
  // caller, the synchronous run reads only the owner.
  auto ids = dispatch::kept_call_ids(transport::peer_text_ref(caller_id), std::move(req.task_id));
  std::optional<std::string> owner =
      dispatch::verified_owner(req.caller_cert, ids->caller_peer_id, *node->revocations);
  const std::string& caller = ids->caller_peer_id;
  const std::string& task_id = ids->task_id;
  if (inband.underscored)
    dispatch::remove_inband_keys(req.input, dispatch::inband::kCallerOwnerKeys);
  const auto start = std::chrono::steady_clock::now();
  const std::string short_caller = dispatch::caller_short_id(caller);
  metrics::increment_counter("zelk_caps_dispatched_total",
                             {{"cap_id", req.capability}, {"peer_id", short_caller}});
  TimerGuard timer{dispatch::DispatchTimer{req.capability, start}};
  // The session a refusal is booked under: the asked one, then the one the call got.
  const std::string* ids_session = req.session_id ? &*req.session_id : nullptr;
  auto reject = [&](std::string text) {
    const CallIds ids{req.capability, task_id, caller,
                      ids_session ? std::optional<std::string>(*ids_session) : std::nullopt};
    auto answering = answer_now(task_failed(task_id, fail_call(*node, ids, std::move(text), start)),
                                node->concurrency->far_from_limits(caller_id));
    return finish.answer(node, std::move(answering));
  };
  const bool self_call = caller == node->local_peer_text;
  if (!self_call) {
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(node->quota_hook->mutex);
      if (node->quota_hook->callback) refusal = node->quota_hook->callback(caller, req.capability);
    }
    if (refusal) return reject("quota: " + *refusal);
  }
  // The cap id is hashed once for every table keyed by it that the call reaches (the caps, the
  // breaker, the approvals, the figures).
  const std::size_t cap_hash = node::CapabilityRegistry::hash_of(req.capability);
  capability::CapabilityPtr cap = node->caps.get(req.capability, cap_hash);
  if (!cap) return reject("capability not found: " + req.capability);
  if (auto evicted = node->cap_breaker->eviction_error(req.capability, cap_hash))
    return reject(*evicted);
  const protocol::CapabilityDescriptor& desc = cap->descriptor();
  if (auto missing = dispatch::check_required_features(
          desc.requires_features, req.protocol_features, req.capability, short_caller))
    return reject(*missing);
  dispatch::inject_input_attachments(req.input, req.attachments);
  const auto found = inband.underscored || !req.attachments.empty()
                         ? dispatch::parse_input_attachments(req.input)
                         : std::vector<dispatch::AttachmentDescriptor>();
  if (!found.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : found)
      list.push_back({{"kind", d.kind}, {"name", d.name}, {"mimeType", d.mime}});
    const std::string count = std::to_string(found.size());
    const std::string atts = list.dump();
    const log::Field fields[] = {{"task_id", task_id},
                                 {"capability", req.capability},
                                 {"from_peer", caller},
                                 {"count", count, true},
                                 {"attachments", atts, true}};
    log::emit({log::Level::info, "zelk::attachment_trace", "attachments_received", fields});
    if (auto refused = dispatch::check_attachment_accepts(desc.accepts, found, req.capability))
      return reject(*refused);
  }
  const dispatch::CapRequirements requirements = cap->requirements();
  if (dispatch::l3_gate_blocks({node->l3_engine_available, node->unsafe_l3_fallback}, requirements,
                               req.input, caller, owner, node->local_peer_text))
    return reject(
        "cap requires L3 sandbox; this daemon has no OS sandbox engine. Install "
        "bubblewrap/sandbox-exec/docker or set ZELK_ALLOW_UNSAFE_L3_FALLBACK=1.");
  // The store's clock is read once for picking the session and touching it.
  const DateTime session_now = node->sessions->clock();
  std::optional<std::string> chosen;
  session_choice(*node, req, caller, chosen, session_now);
  std::optional<session::SessionRef> sess =
      node->sessions->get_or_create_ref(std::move(chosen), caller, req.capability, session_now);
  if (!sess) return reject("session limit reached for caller");
  ids->session_id = std::move(sess->session_id);
  ids_session = &*ids->session_id;
  // get_or_create_ref touched the session just now: that is the user's turn.
  // The context is built here once, its bridge input in place, and moved only into the run.
  dispatch::ExecContext ctx{.bridge = dispatch::BridgeExecInput::make(
                                *sess, ids, owner, std::move(req.exclude_peer_ids), self_call),
                            .idempotency = node->idempotency};
  if (auto v = protocol::validate_against_schema(desc.input_schema, req.input, "$"))
    return reject(protocol::input_schema_invalid_text(*v));
  if (inband.underscored || inband.reverse_tools) {
    if (Result<void> read = dispatch::read_inband_keys(ctx, req.input); !read)
      return reject("boundary violation: " + read.error().message());
  }
  std::optional<dispatch::BoundaryViolation> violation;
  {
    dispatch::ScopedThreadAuditLog scoped(
        node->audit_log, dispatch::audit_lines_per_turn() ? dispatch::AuditLineWrite::held_for_turn
                                                          : dispatch::AuditLineWrite::at_once);
    violation = dispatch::assert_boundary(desc, ctx);
  }
  if (violation) {
    dispatch::count_boundary_decision("deny", dispatch::reason_label(violation->reason));
    return reject(violation->display());
  }
  dispatch::count_boundary_decision("allow", "consent");

  // The caller's peer id is only needed to open a stream back to it (taken here: `caller_id`
  // may be the reply's, which goes with the answer). The last uses of `caller`, `task_id` and
  // the session: the run keeps the call's ids, and answers under them. The run is made where
  // it is kept, from these parts. Nothing reads the request or the cap here after the run
  // took them.
  p2p::PeerId stream_caller = req.stream_id ? caller_id : p2p::PeerId();
  auto make_run = [&] {
    return TaskRun{std::move(cap),
                   std::move(req.capability),
                   std::move(ids),
                   std::move(stream_caller),
                   std::move(owner),
                   std::move(ctx),
                   std::move(req.input),
                   std::move(req.stream_id),
                   start,
                   sess->id_hash,
                   cap_hash};
  };
  SyncAnswer answer{std::move(*timer.timer), node->concurrency->far_from_limits(caller_id)};
  timer.timer.reset();
  return finish.run(std::move(node), TaskRunMaker::of(make_run), std::move(answer));
}

// (B) an asynchronous task.
boost::asio::awaitable<protocol::AgentResponse> serve_async_task(
    std::shared_ptr<node::NodeState> node, protocol::TaskRequest req, p2p::PeerId caller_id) {
  const std::string caller = transport::peer_text(caller_id);
  dispatch::CallerContext cc =
      dispatch::validate_caller_cert(req.caller_cert, caller, *node->revocations, req.task_id,
                                     req.capability, req.session_id, true);
  std::optional<std::string> chosen;
  session_choice(*node, req, caller, chosen, node->sessions->clock());
  capability::CapabilityPtr cap = node->caps.get(req.capability);
  if (!cap) {
    task_registry::CreatedTask t = node->tasks.create(req.capability, caller);
    node->tasks.fail(t.handle, "capability not found: " + req.capability, 0, 404);
    co_return protocol::TaskAccepted{t.id};
  }
  if (auto evicted = node->cap_breaker->eviction_error(req.capability))
    co_return task_failed(req.task_id, *evicted);
  const protocol::CapabilityDescriptor& desc = cap->descriptor();
  if (auto missing =
          dispatch::check_required_features(desc.requires_features, req.protocol_features,
                                            req.capability, dispatch::caller_short_id(caller)))
    co_return task_failed(req.task_id, *missing);
  const dispatch::CapRequirements requirements = cap->requirements();
  if (dispatch::l3_gate_blocks({node->l3_engine_available, node->unsafe_l3_fallback}, requirements,
                               req.input, caller, cc.owner_fingerprint, node->local_peer_text))
    co_return task_failed(req.task_id,
                          "cap requires L3 sandbox; this daemon has no OS sandbox engine. Install "
                          "bubblewrap/sandbox-exec/docker or set ZELK_ALLOW_UNSAFE_L3_FALLBACK=1.");
  approval_gate::GateCall gate_req{req.capability,      req.task_id, requirements,
                                   req.input,           caller,      node->local_peer_text,
                                   cc.owner_fingerprint};
  auto gating =
      approval_gate::gate_call(*node->approval_waiters, *node->approval_map, std::move(gate_req));
  std::optional<std::string> refusal = co_await std::move(gating);
  if (refusal) co_return task_failed(req.task_id, *refusal);

  task_registry::CreatedTask task = node->tasks.create(req.capability, caller);
  cc.task_id = task.id;
  std::optional<session::SessionContext> sess;
  if (chosen) sess = node->sessions->get_cloned(*chosen);
  if (sess) cc.session_id = sess->session_id;
  dispatch::ExecContext ctx{.bridge = dispatch::BridgeExecInput::make(
                                sess ? &*sess : nullptr, std::move(cc), req.exclude_peer_ids,
                                caller == node->local_peer_text),
                            .idempotency = node->idempotency};
  Result<void> read = dispatch::read_inband_keys(ctx, req.input);
  if (!read) co_return task_failed(req.task_id, "boundary violation: " + read.error().message());
  std::optional<dispatch::BoundaryViolation> violation;
  {
    dispatch::ScopedThreadAuditLog scoped(node->audit_log);
    violation = dispatch::assert_boundary(desc, ctx);
  }
  if (violation) {
    dispatch::count_boundary_decision("deny", dispatch::reason_label(violation->reason));
    co_return task_failed(req.task_id, violation->display());
  }
  dispatch::count_boundary_decision("allow", "consent");
  // The SDK and other in-process agents read the caller's owner only from the node's own
  // view: keys a caller put into its input must not reach them.
  dispatch::remove_inband_keys(req.input, dispatch::inband::kCallerOwnerKeys);
  auto ex = co_await boost::asio::this_coro::executor;
  if (sess) {
    if (auto s = node->sessions->get_mut(sess->session_id)) session::add_inflight_task(*s, task.id);
  }
  boost::asio::co_spawn(
      ex,
      run_async_task(node, cap, std::move(ctx), std::move(req.input), task.handle, task.cancel_flag,
                     sess ? std::optional<std::string>(sess->session_id) : std::nullopt),
      boost::asio::detached);
  co_return protocol::TaskAccepted{task.id};
}

}  // namespace

bool allow_lists_admit(const AllowLists& lists, std::string_view caller,
                       const identity::owner_cert::OwnershipCert* cert,
                       const identity::revocation::RevocationStore& revocations) {
  if (lists.allowed_peer_ids && lists.allowed_peer_ids->contains(std::string(caller))) return true;
  if (!lists.allowed_peer_ids && !lists.allowed_owners) return true;
  return lists.allowed_owners && cert != nullptr &&
         cert->verify_owner_allowed(caller, *lists.allowed_owners, revocations);
}

bool RateLimiter::check(const std::string& peer, std::chrono::steady_clock::time_point now) {
  if (limit_ == 0) return true;
  auto w = windows_.entry(peer);
  const auto window = std::chrono::milliseconds(window_ms_);
  if (w->reset_at == std::chrono::steady_clock::time_point{}) w->reset_at = now + window;
  if (now >= w->reset_at) {
    w->count = 0;
    w->reset_at = now + window;
  }
  ++w->count;
  return w->count <= limit_;
}

Admission admit_agent_request(node::NodeState& node, const protocol::AgentRequest& request,
                              const p2p::PeerId& caller_id) {
  // The caller's text, made only when a check or a refusal needs it.
  std::string caller_text;
  auto text_of_caller = [&]() -> const std::string& {
    if (caller_text.empty()) caller_text = transport::peer_text(caller_id);
    return caller_text;
  };
  const node::NodeVisibility vis = node.visibility->get();
  if (vis != node::NodeVisibility::public_) {
    const identity::owner_cert::OwnershipCert* cert = nullptr;
    if (auto* t = std::get_if<protocol::TaskRequest>(&request); t && t->caller_cert)
      cert = &*t->caller_cert;
    const std::string& caller = text_of_caller();
    if (!allow_lists_admit(*node.allow_lists, caller, cert, *node.revocations)) {
      inbound_warn("[agent] ACL reject caller " + caller +
                   " (visibility=" + std::string(node::display(vis)) + ")");
      return {std::string(kAclRejected), std::nullopt};
    }
  }
  // Without a limit the check passes at once.
  if (node.rate_limiter->limit() != 0 && !node.rate_limiter->check(text_of_caller())) {
    const std::string& caller = caller_text;
    const std::string short_caller = dispatch::caller_short_id(caller);
    metrics::increment_counter("zelk_rate_limit_drops_total", {{"peer_id", short_caller}});
    const std::string limit = std::to_string(node.rate_limiter->limit());
    const std::string window = std::to_string(node.rate_limiter->window_ms());
    inbound_warn("[agent] rate limit hit for peer " + caller + " (" + limit + "msg/" + window +
                 "ms)");
    return {"rate limit exceeded (" + limit + " msg/" + window + "ms)", std::nullopt};
  }
  if (std::holds_alternative<protocol::TaskRequest>(request)) {
    auto admitted = node.concurrency->admit(caller_id);
    if (auto* err = std::get_if<dispatch::ConcurrencyLimitError>(&admitted)) {
      inbound_warn("[agent] concurrency reject for " + text_of_caller() + ": " + err->display());
      return {err->display(), std::nullopt};
    }
    if (dispatch::audit_lines_per_turn()) dispatch::note_request_admitted();
    return {std::nullopt, std::get<dispatch::ClientSlotGuard>(std::move(admitted))};
  }
  if (dispatch::audit_lines_per_turn()) dispatch::note_request_admitted();
  return {};
}

namespace {

// A DEBUG event per follow-up request of an async task (status polls and cancels), so that an
// operator can see who polls or cancels which task.
void trace_task_request(std::string_view kind, const std::string& task_id,
                        const p2p::PeerId& caller) {
  const std::string from = caller.to_string();
  const log::Field fields[] = {{"task_id", task_id}, {"from", from}};
  log::emit({log::Level::debug, kInboundTarget, kind, fields});
}

}  // namespace

namespace {

// Every request but a synchronous task (a task's snapshot is checked already).
boost::asio::awaitable<protocol::AgentResponse> serve_other_request(
    std::shared_ptr<node::NodeState> node, protocol::AgentRequest request, p2p::PeerId caller) {
  if (auto* probe = std::get_if<protocol::VectorProbe>(&request)) {
    NodeLister lister(node->caps);
    co_return protocol::probe::answer_vector_probe(*probe, lister);
  }
  if (auto* check = std::get_if<protocol::ProtocolCheck>(&request)) {
    NodeLister lister(node->caps);
    co_return protocol::CapabilityManifest{
        protocol::probe::answer_protocol_check(check->capability_id, check->k, lister)};
  }
  if (auto* task = std::get_if<protocol::TaskRequest>(&request)) {
    auto serving = serve_async_task(node, std::move(*task), caller);
    co_return co_await std::move(serving);
  }
  if (auto* status = std::get_if<protocol::TaskStatusRequest>(&request)) {
    trace_task_request("task-status-request", status->task_id, caller);
    auto snap = node->tasks.snapshot(status->task_id);
    if (!snap) co_return protocol::TaskNotFound{status->task_id};
    co_return protocol::TaskSnapshotResp{status->task_id, snap->to_json()};
  }
  auto& cancel = std::get<protocol::TaskCancelRequest>(request);
  trace_task_request("task-cancel-request", cancel.task_id, caller);
  auto cancelling = node->tasks.cancel(cancel.task_id);
  if (co_await std::move(cancelling)) co_return protocol::TaskCancelledResp{cancel.task_id, true};
  if (!node->tasks.snapshot(cancel.task_id)) co_return protocol::TaskNotFound{cancel.task_id};
  co_return protocol::TaskCancelledResp{cancel.task_id, false};
}

// Not a coroutine itself: the common call, a synchronous task, is the task's own serving
// (one coroutine frame fewer per call). What the answer needs is taken from the request
// before this returns, so the caller's request serves as it is, without a move.
void serve_request(std::shared_ptr<node::NodeState> node, protocol::AgentRequest& request,
                   const p2p::PeerId& caller, SentAnswer& finish) {
  if (dispatch::audit_lines_per_turn()) dispatch::note_request_started();
  auto* task = std::get_if<protocol::TaskRequest>(&request);
  const dispatch::InbandLook inband =
      task ? dispatch::look_for_inband_keys(task->input) : dispatch::InbandLook{};
  // The caller's files, before any cap (an input without a member starting with "__" has none).
  if (inband.underscored) dispatch::check_workspace_snapshot(task->input);
  if (!task || task->async) {
    auto serving = serve_other_request(node, std::move(request), caller);
    return finish.answer(std::move(node), std::move(serving));
  }
  return serve_sync_task(std::move(node), *task, caller, finish, inband);
}

// Serves one admitted agent request, its answer going to `reply`.
void serve_agent_request(const boost::asio::any_io_executor& ex,
                         std::shared_ptr<node::NodeState> node, protocol::AgentRequest& request,
                         InboundReply&& reply) {
  SentAnswer finish{ex, reply};
  // Mints of reference tokens are limited per cap (the cap's id is kept only for a rewrite).
  if (const auto* task = std::get_if<protocol::TaskRequest>(&request);
      task && node->reverse_attachments)
    finish.reply.cap_id = task->capability;
  serve_request(std::move(node), request, finish.reply.caller, finish);
}

}  // namespace

boost::asio::awaitable<protocol::AgentResponse> serve_inbound_request(
    std::shared_ptr<node::NodeState> node, protocol::AgentRequest request, p2p::PeerId caller) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto answer = std::make_shared<AsyncQueue<protocol::AgentResponse>>(1);
  InboundReply reply{0, std::move(caller), std::nullopt, {}, answer};
  serve_agent_request(ex, std::move(node), request, std::move(reply));
  auto taking = answer->pop();
  std::optional<protocol::AgentResponse> response = co_await std::move(taking);
  co_return std::move(*response);
}

void handle_agent_request(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<node::NodeState> node, protocol::AgentRequest& request,
                          transport::node::InboundRequestId request_id, p2p::PeerId caller,
                          std::optional<dispatch::ClientSlotGuard> slot) {
  serve_agent_request(ex, std::move(node), request,
                      InboundReply{request_id, std::move(caller), std::move(slot), {}, nullptr});
}

void send_inbound_answer(node::NodeState& node, protocol::AgentResponse&& response,
                         InboundReply& reply) {
  if (node.reverse_attachments)  // the caller's text is made only for a rewrite
    rewrite_returned_attachments(response, true, transport::peer_text(reply.caller),
                                 node.local_peer_text, reply.cap_id, *node.file_tokens);
  if (reply.awaited) {
    reply.awaited->try_push(std::move(response));
  } else if (node.transport) {
    Result<void> sent = node.transport->send_agent_response(reply.request_id, std::move(response));
    if (!sent) inbound_warn("[agent] send_agent_response failed: " + sent.error().message());
  }
  reply.slot.reset();
}

std::vector<protocol::PexPeer> pex_reply(const node::NodeState& node, std::uint32_t max) {
  std::vector<protocol::PexPeer> live;
  for (const auto& c : node.broadcast_cache->sweep()) live.push_back({c.peer_id, c.multiaddrs});
  return protocol::select_pex_peers(live, max);
}

boost::asio::awaitable<protocol::CapListReply> cap_list_reply(std::shared_ptr<node::NodeState> node,
                                                              protocol::CapListRequest request,
                                                              std::string caller) {
  const bool is_public = node->visibility->get() == node::NodeVisibility::public_;
  if (!is_public && !request.caller_cert) co_return protocol::CapListReply{};
  protocol::CapListResponder responder;
  responder.public_visibility = is_public;
  responder.allowed_peers = node->allow_lists->allowed_peer_ids;
  if (node->allow_lists->allowed_owners)
    responder.allowed_owners.emplace(node->allow_lists->allowed_owners->begin(),
                                     node->allow_lists->allowed_owners->end());
  for (const auto& d : node->caps.descriptors()) {
    protocol::CapListResponder::Cap c{d, {}, {}};
    if (auto cap = node->caps.get(d.id)) {
      const dispatch::CapRequirements r = cap->requirements();
      c.allowed_peers = r.allowed_peer_ids;
      c.allowed_owners = r.allowed_owners;
    }
    responder.caps.push_back(std::move(c));
  }
  auto revocations = node->revocations;
  responder.cert_accepted = [revocations](const identity::owner_cert::OwnershipCert& cert,
                                          std::string_view who,
                                          const std::set<std::string>& owners) {
    identity::owner_cert::FingerprintSet set(owners.begin(), owners.end());
    return cert.verify_owner_allowed(who, set, *revocations);
  };
  if (node->transport) {
    auto asking = node->transport->get_listen_addrs();
    Result<std::vector<p2p::Multiaddr>> addrs = co_await std::move(asking);
    if (addrs) {
      for (const auto& a : *addrs) {
        std::string text = a.to_string();
        if (text.find("/p2p/") == std::string::npos) text += "/p2p/" + node->local_peer_text;
        responder.multiaddrs.push_back(std::move(text));
      }
    }
  }
  co_return responder.answer(request, caller);
}

protocol::FileResponse file_reply(node::NodeState& node, const protocol::FileRequest& request,
                                  const std::string& requester) {
  const protocol::FileNotFound no_file{"no file"};
  if (request.token.empty()) {
    auto bytes = node.registered_files->get_cloned(request.file_id);
    if (!bytes) return protocol::FileNotFound{"file not registered with caller"};
    return protocol::found_file(request.file_id, *bytes);
  }
  auto taken = node.file_tokens->redeem(request.token, requester);
  if (auto* err = std::get_if<protocol::FileTokenError>(&taken)) {
    const std::string reason = err->debug();
    const log::Field fields[] = {{"from", requester}, {"reason", reason, true}};
    log::emit({log::Level::warn, "zelk::reverse_fetch", "token rejected", fields});
    return no_file;
  }
  auto& entry = std::get<file_token_registry::FileTokenEntry>(taken);
  if (entry.file_id != request.file_id) {
    const log::Field fields[] = {{"token_file_id", entry.file_id},
                                 {"requested_file_id", request.file_id},
                                 {"from", requester}};
    log::emit(
        {log::Level::warn, "zelk::reverse_fetch", "token / file_id mismatch — refusing", fields});
    return no_file;
  }
  if (!entry.bytes.empty()) return protocol::found_file(entry.file_id, entry.bytes);
  auto bytes = node.registered_files->get_cloned(entry.file_id);
  if (!bytes) return no_file;
  return protocol::found_file(entry.file_id, *bytes);
}

void handle_gossip(node::NodeState& node, const std::string& topic,
                   std::span<const std::uint8_t> data, const std::string& source) {
  if (topic == kRevocationTopic) {
    auto msg = codec::from_json<identity::revocation::RevocationMessage>(as_text(data));
    if (!msg) {
      inbound_warn("[agent] revocation decode: " + msg.error().message());
      return;
    }
    const std::string revoked = msg->revoked_key_fp;
    Result<bool> applied = node.revocations->apply(std::move(*msg));
    if (!applied) {
      inbound_warn("[agent] revocation rejected (bad sig?): " + applied.error().message() +
                   "; from=" + source);
    } else if (*applied) {
      log::info(kInboundTarget,
                "[agent] revocation ingested: revoked=" + revoked + " from=" + source);
    }
    return;
  }
  if (topic != kCapabilityTopic) return;
  auto announcement = protocol::read_announcement(as_text(data));
  if (!announcement) {
    inbound_warn("[agent] broadcast payload decode: " + announcement.error().message());
    return;
  }
  if (!*announcement) return;
  // An announcement speaks for its verified sender only: otherwise any peer could register or
  // withdraw caps in another peer's name.
  const std::string& claimed =
      std::visit([](const auto& a) -> const std::string& { return a.peer_id; }, **announcement);
  if (claimed != source) {
    inbound_warn("[agent] broadcast dropped: peerId " + claimed + " is not the sender " + source);
    return;
  }
  if (auto* reg = std::get_if<protocol::RegisterAnnouncement>(&**announcement)) {
    node.broadcast_cache->register_caps(reg->peer_id, reg->multiaddrs, reg->capabilities);
  } else {
    auto& un = std::get<protocol::UnregisterAnnouncement>(**announcement);
    node.broadcast_cache->unregister(un.peer_id, un.ids);
  }
}

boost::asio::awaitable<void> run_inbound_loop(std::shared_ptr<node::NodeState> node,
                                              transport::node::EventReceiver events) {
  namespace ev = transport::node::node_event;
  auto ex = co_await boost::asio::this_coro::executor;
  // What is queued already is taken without suspending, a few events in a row at most (then
  // the loop lets the other tasks of its thread run); an empty channel is awaited.
  constexpr int kTakenInARow = 16;
  int in_a_row = 0;
  // On one of the runtime's loops the request handlers spawned here run on this thread, which
  // then writes their consent-check lines of one turn together.
  dispatch::set_audit_lines_per_turn(net::is_runtime_loop(ex));
  // Each event is handled where it lies in the channel, then dropped from it (never moved
  // out): a request is read by its checks in place, other events are moved into their tasks.
  transport::node::NodeEvent* event = events.front();
  if (event) ++in_a_row;
  // A request that finds this loop waiting is handed over inside the transport's read, and
  // answered there, while calls come one at a time; while they come several at a time (their
  // consent lines share writes) they are taken a turn later, together.
  bool at_once = true;
  for (;;) {
    if (!event) {
      in_a_row = 0;
      if (const bool now = !dispatch::held_audit_lines_had_company(); now != at_once) {
        at_once = now;
        events.take_requests_at_once(at_once);
      }
      bool queued = co_await events.ready();
      if (!queued) co_return;
      event = events.front();
      if (!event) continue;
    }
    if (auto* req = std::get_if<ev::InboundAgentRequest>(event)) {
      Admission a = admit_agent_request(*node, req->request, req->peer);
      if (a.refusal) {
        const std::string* tid = request_task_id(req->request);
        auto reply = task_failed(tid ? *tid : std::string(), *a.refusal);
        Result<void> sent = node->transport->send_agent_response(req->request_id, std::move(reply));
        if (!sent) {
          const char* what = *a.refusal == kAclRejected               ? "acl-reject"
                             : a.refusal->rfind("rate limit", 0) == 0 ? "rate-limit"
                                                                      : "concurrency";
          inbound_warn(std::string("[agent] send_agent_response (") + what +
                       ") failed: " + sent.error().message());
        }
      } else {
        handle_agent_request(ex, node, req->request, req->request_id, std::move(req->peer),
                             std::move(a.slot));
      }
    } else if (auto* file = std::get_if<ev::InboundFileRequest>(event)) {
      auto body = [](std::shared_ptr<node::NodeState> n,
                     ev::InboundFileRequest r) -> boost::asio::awaitable<void> {
        protocol::FileResponse reply = file_reply(*n, r.request, r.peer.to_string());
        auto sending = n->transport->send_file_response(r.request_id, std::move(reply));
        Result<void> sent = co_await std::move(sending);
        if (!sent) inbound_warn("[agent] send_file_response failed: " + sent.error().message());
      };
      boost::asio::co_spawn(ex, body(node, std::move(*file)), boost::asio::detached);
    } else if (auto* pex = std::get_if<ev::InboundPexRequest>(event)) {
      auto body = [](std::shared_ptr<node::NodeState> n,
                     ev::InboundPexRequest r) -> boost::asio::awaitable<void> {
        auto peers = pex_reply(*n, r.request.max);
        auto sending = n->transport->send_pex_response(r.request_id, std::move(peers));
        Result<void> sent = co_await std::move(sending);
        if (!sent) inbound_warn("[agent] send_pex_response failed: " + sent.error().message());
      };
      boost::asio::co_spawn(ex, body(node, std::move(*pex)), boost::asio::detached);
    } else if (auto* list = std::get_if<ev::InboundCapListRequest>(event)) {
      auto body = [](std::shared_ptr<node::NodeState> n,
                     ev::InboundCapListRequest r) -> boost::asio::awaitable<void> {
        const bool cert_required =
            n->visibility->get() != node::NodeVisibility::public_ && !r.request.caller_cert;
        auto building = cap_list_reply(n, std::move(r.request), r.peer.to_string());
        protocol::CapListReply reply = co_await std::move(building);
        auto sending = n->transport->send_cap_list_response(r.request_id, std::move(reply));
        Result<void> sent = co_await std::move(sending);
        if (!sent)
          inbound_warn(std::string(cert_required
                                       ? "[agent] send_cap_list_response (cert-required) failed: "
                                       : "[agent] send_cap_list_response failed: ") +
                       sent.error().message());
      };
      boost::asio::co_spawn(ex, body(node, std::move(*list)), boost::asio::detached);
    } else if (auto* gossip = std::get_if<ev::GossipMessage>(event)) {
      handle_gossip(*node, gossip->topic, gossip->data, gossip->source.to_string());
    } else if (auto* gone = std::get_if<ev::PeerDisconnected>(event)) {
      node->broadcast_cache->unregister_peer(gone->peer.to_string());
    }
    if (in_a_row < kTakenInARow) {
      event = events.next();
      if (event) ++in_a_row;
    } else {
      events.pop();
      event = nullptr;
    }
  }
}

boost::asio::awaitable<void> accept_streams(transport::node::StreamControl streams,
                                            std::shared_ptr<StreamRegistry> registry) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto accepting = streams.accept(std::string(transport::node::kStreamProtocol));
  Result<transport::node::IncomingStreams> incoming = co_await std::move(accepting);
  if (!incoming) {
    log::emit({log::Level::warn, "zelk_agent::runtime::async_task",
               "[agent] accept_streams failed: accept streams: " + incoming.error().message()});
    co_return;
  }
  for (;;) {
    Result<transport::node::IncomingStreams::Stream> next = co_await incoming->next();
    if (!next) co_return;
    boost::asio::co_spawn(
        ex, handle_incoming_stream(next->peer.to_string(), std::move(next->stream), registry),
        boost::asio::detached);
  }
}

}  // namespace zelk::agent::runtime
