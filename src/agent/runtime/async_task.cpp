#include "agent/runtime/async_task.h"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/dispatch/boundary.h"
#include "agent/runtime/async_queue.h"
#include "agent/runtime/stream_frame.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/kept_nodes.h"
#include "core/log.h"
#include "net/runtime.h"

namespace zelk::agent::runtime {
namespace {

constexpr std::string_view kTaskTarget = "zelk_agent::runtime::async_task";
constexpr auto kKeepalive = std::chrono::seconds(10);

void task_warn(const std::string& m) {
  log::emit({log::Level::warn, kTaskTarget, m});
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// Kills the task's bridged child when the task body ends, however it ends. It refers to the
// task's ids and the executor where the body keeps them, and copies them only when a child is
// left to kill.
class ChildKillGuard {
 public:
  ChildKillGuard(const boost::asio::any_io_executor& ex, const std::string& task_id,
                 const std::optional<std::string>& session_id,
                 const std::shared_ptr<session::SessionStore>& sessions)
      : ex_(ex), task_id_(task_id), session_id_(session_id), sessions_(sessions) {}
  ~ChildKillGuard() {
    spawn_kill_inflight(ex_, task_id_, session_done_ ? kNoSession : session_id_, sessions_);
  }
  ChildKillGuard(const ChildKillGuard&) = delete;
  ChildKillGuard& operator=(const ChildKillGuard&) = delete;

  // The body took the task out of its session's running tasks itself.
  void session_done() { session_done_ = true; }

 private:
  static inline const std::optional<std::string> kNoSession;
  const boost::asio::any_io_executor& ex_;
  const std::string& task_id_;
  const std::optional<std::string>& session_id_;
  const std::shared_ptr<session::SessionStore>& sessions_;
  bool session_done_ = false;
};

// Files the task among those the node serves for as long as its body runs. The table and the
// id are the body's own, which outlive it.
class ServedTask {
 public:
  ServedTask(const std::shared_ptr<ServedTasks>& table, const std::string& id) : table_(table) {
    if (table_) ticket_ = table_->add(id);
  }
  ~ServedTask() {
    if (table_) table_->remove(ticket_);
  }
  ServedTask(const ServedTask&) = delete;
  ServedTask& operator=(const ServedTask&) = delete;

 private:
  const std::shared_ptr<ServedTasks>& table_;
  ServedTasks::Ticket ticket_ = 0;
};

}  // namespace detail

namespace {

using detail::ChildKillGuard;
using detail::ServedTask;

struct KeepaliveTick {};
using Pumped = std::variant<capability::ExecStreamItem, KeepaliveTick>;
using PumpQueue = AsyncQueue<Pumped>;

// Moves the cap's items into the queue until the stream ends or the consumer goes away.
boost::asio::awaitable<void> pump_items(std::unique_ptr<capability::ExecStream> stream,
                                        std::shared_ptr<PumpQueue> queue) {
  QueueSender<Pumped> sender(queue);
  for (;;) {
    std::optional<capability::ExecStreamItem> item = co_await stream->next();
    if (!item) break;
    auto sending = sender.send(Pumped(std::move(*item)));
    if (!co_await std::move(sending)) break;
  }
}

// Adds a keepalive tick every 10 s (skipping ticks the consumer has not taken) until stopped.
boost::asio::awaitable<void> tick_keepalives(std::shared_ptr<PumpQueue> queue,
                                             std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  while (!stop->load()) {
    timer.expires_after(kKeepalive);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stop->load()) break;
    queue->try_push(KeepaliveTick{});
  }
}

std::optional<nlohmann::json> usage_of(const nlohmann::json& result) {
  if (result.is_object() && result.contains("usage")) return result["usage"];
  return std::nullopt;
}

// The streamed path: output chunks go to the caller on a stream of its own as they come. The
// outcome goes into `outcome`.
boost::asio::awaitable<void> run_streamed(node::NodeState& node, TaskRun& run,
                                          RunOutcome& outcome) {
  std::unique_ptr<net::ByteStream> net_stream;
  if (node.transport) {
    auto opening = node.transport->open_stream(run.caller);
    Result<std::unique_ptr<net::ByteStream>> opened = co_await std::move(opening);
    if (opened) {
      net_stream = std::move(*opened);
    } else {
      task_warn("[stream-out] open to " + run.caller_peer_id() +
                " failed: " + opened.error().message() + "; degrading to non-stream");
    }
  } else {
    task_warn("[stream-out] open to " + run.caller_peer_id() +
              " failed: open stream: no transport; degrading to non-stream");
  }

  auto starting = run.cap->execute_stream_with_context(std::move(run.ctx), std::move(run.input));
  std::unique_ptr<capability::ExecStream> items = co_await std::move(starting);

  bool established = false;
  if (net_stream) {
    const Bytes header = encode_stream_header(*run.stream_id);
    Result<void> w = co_await write_frame(*net_stream, header);
    if (!w) {
      task_warn("[stream-out] write header to " + run.caller_peer_id() + ": " +
                w.error().message());
      net_stream.reset();
    } else {
      established = true;
    }
  }

  auto ex = co_await boost::asio::this_coro::executor;
  auto queue = std::make_shared<PumpQueue>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(ex, pump_items(std::move(items), queue), boost::asio::detached);
  boost::asio::co_spawn(ex, tick_keepalives(queue, stop), boost::asio::detached);

  std::optional<capability::ExecOutput> final_output;
  std::optional<capability::ExecuteError> held_error;
  bool disconnected = false;
  for (;;) {
    std::optional<Pumped> next = co_await queue->pop();
    if (!next) break;
    if (std::holds_alternative<KeepaliveTick>(*next)) {
      if (!net_stream) continue;
      Result<void> w = co_await write_frame(*net_stream, std::span<const std::uint8_t>());
      if (!w) {
        task_warn("[stream-out] keepalive to " + run.caller_peer_id() + ": " + w.error().message() +
                  "; caller likely disconnected");
        net_stream.reset();
        disconnected = true;
        break;
      }
      continue;
    }
    auto& item = std::get<capability::ExecStreamItem>(*next);
    if (auto* chunk = std::get_if<capability::Chunk>(&item)) {
      if (chunk->text.empty() || !net_stream) continue;
      Result<void> w = co_await write_frame(*net_stream, as_bytes(chunk->text));
      if (!w) {
        task_warn("[stream-out] write chunk to " + run.caller_peer_id() + ": " +
                  w.error().message() + "; caller likely disconnected");
        net_stream.reset();
        disconnected = true;
        break;
      }
    } else if (auto* done = std::get_if<capability::Done>(&item)) {
      final_output = std::move(done->output);
      break;
    } else {
      held_error = std::move(std::get<capability::Failed>(item).error);
      break;
    }
  }
  stop->store(true);
  queue->close_receiver();
  if (disconnected && established && !final_output && !held_error)
    held_error = capability::ExecuteError::failed("caller disconnected mid-stream");
  if (net_stream) {
    (void)co_await net_stream->shutdown_write();
    net_stream.reset();
  }
  if (final_output)
    outcome = std::move(*final_output);
  else if (held_error)
    outcome = std::move(*held_error);
  else
    outcome = capability::ExecuteError::failed("execute_stream ended without Done");
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

namespace {

// notify_inbound_audit_hook with the report's usage made by `usage()` only when a callback is
// installed.
template <class Usage>
void notify_hook(InboundAuditHook* hook, const std::string& cap_id, const std::string& task_id,
                 const std::string& caller_peer_id, const std::optional<std::string>& session_id,
                 std::chrono::steady_clock::time_point start, bool ok,
                 std::optional<std::string> error, Usage usage) {
  if (hook == nullptr) return;
  std::lock_guard lock(hook->mutex);
  if (!hook->callback) return;
  const CallReport report{cap_id,           task_id, caller_peer_id,    session_id,
                          std::move(error), usage(), elapsed_ms(start), ok};
  hook->callback(report);
}

}  // namespace

void notify_inbound_audit_hook(InboundAuditHook* hook, const std::string& cap_id,
                               const std::string& task_id, const std::string& caller_peer_id,
                               const std::optional<std::string>& session_id,
                               std::chrono::steady_clock::time_point start, bool ok,
                               std::optional<std::string> error,
                               std::optional<nlohmann::json> usage) {
  notify_hook(hook, cap_id, task_id, caller_peer_id, session_id, start, ok, std::move(error),
              [&usage] { return std::move(usage); });
}

void notify_inbound_audit_hook(InboundAuditHook* hook, const CallIds& ids,
                               std::chrono::steady_clock::time_point start, bool ok,
                               std::optional<std::string> error,
                               std::optional<nlohmann::json> usage) {
  notify_inbound_audit_hook(hook, ids.cap_id, ids.task_id, ids.caller_peer_id, ids.session_id,
                            start, ok, std::move(error), std::move(usage));
}

std::optional<std::string> outcome_error(const RunOutcome& outcome) {
  if (std::holds_alternative<capability::ExecOutput>(outcome)) return std::nullopt;
  if (auto* e = std::get_if<capability::ExecuteError>(&outcome)) return e->display();
  return std::get<std::string>(outcome);
}

std::string fail_call(node::NodeState& node, const CallIds& ids, std::string error,
                      std::chrono::steady_clock::time_point start) {
  node.cap_stats->note_outcome(ids.cap_id, false, elapsed_ms(start), error);
  notify_inbound_audit_hook(node.inbound_audit_hook.get(), ids, start, false, error, std::nullopt);
  return error;
}

void spawn_kill_inflight(const boost::asio::any_io_executor& ex, const std::string& task_id,
                         const std::optional<std::string>& session_id,
                         const std::shared_ptr<session::SessionStore>& sessions) {
  // A task whose body left no child behind (most caps never start one) needs no coroutine.
  if (!bridge::bridge_exec::is_inflight(task_id)) {
    if (session_id && sessions) sessions->remove_inflight_task(*session_id, task_id);
    return;
  }
  auto body = [](std::string id, std::optional<std::string> sid,
                 std::shared_ptr<session::SessionStore> store) -> boost::asio::awaitable<void> {
    auto kill = bridge::bridge_exec::kill_inflight(id);
    (void)co_await std::move(kill);
    if (sid && store) store->remove_inflight_task(*sid, id);
  };
  boost::asio::co_spawn(ex, body(task_id, session_id, sessions), boost::asio::detached);
}

namespace {

// The hash of the run's cap id, worked out once per call: the run's maker hands it on.
std::size_t cap_hash_of(const TaskRun& run) {
  return run.cap_hash ? *run.cap_hash : node::CapabilityRegistry::hash_of(run.cap_id);
}

// The operator's approval a run waits for: none when the cap has no approval entry or the call
// passes at once (most calls); then only a held call takes the gate's coroutine and a copy of
// the input for its summary.
std::optional<boost::asio::awaitable<std::optional<std::string>>> approval_wait(
    node::NodeState& node, const TaskRun& run) {
  if (!node.approval_map->contains(
          approval_gate::ApprovalMap::with_hash(run.cap_id, cap_hash_of(run))))
    return std::nullopt;
  approval_gate::GateCall gate_req{
      run.cap_id,           run.task_id(),        run.cap->requirements(),     nullptr,
      run.caller_peer_id(), node.local_peer_text, run.caller_owner_fingerprint};
  if (approval_gate::may_pass(*node.approval_map, gate_req)) return std::nullopt;
  gate_req.input = run.input;
  return approval_gate::gate_call(*node.approval_waiters, *node.approval_map, std::move(gate_req));
}

// Calls the audit hook with the run's ids, and for a success the usage its result reports (read
// only when a callback is installed).
void notify_run(node::NodeState& node, const TaskRun& run, bool ok,
                std::optional<std::string> error, const nlohmann::json* result) {
  notify_hook(node.inbound_audit_hook.get(), run.cap_id, run.task_id(), run.caller_peer_id(),
              run.session_id(), run.start, ok, std::move(error),
              [result] { return result ? usage_of(*result) : std::nullopt; });
}

// Books a run the operator refused: statistics and audit hook.
RunOutcome refused_run(node::NodeState& node, const TaskRun& run, std::string refusal) {
  node.cap_stats->note_outcome(run.cap_id, cap_hash_of(run), false, elapsed_ms(run.start), refusal);
  notify_run(node, run, false, refusal, nullptr);
  return refusal;
}

// The run's session, write-locked (its id hashed again only when the run came without the hash).
session::SessionStore::Map::WriteGuard session_of(node::NodeState& node, const TaskRun& run) {
  if (run.session_hash) return node.sessions->get_mut(*run.session_id(), *run.session_hash);
  return node.sessions->get_mut(*run.session_id());
}

// Files the task among its session's running tasks.
void mark_inflight(node::NodeState& node, const TaskRun& run) {
  if (!run.session_id()) return;
  if (auto s = session_of(node, run)) session::add_inflight_task(*s, run.task_id());
}

// Moves the cap's result into the run's outcome in place (no outcome of its own in between).
void take_result(RunOutcome& outcome, capability::ExecResult&& r) {
  if (auto* out = std::get_if<capability::ExecOutput>(&r))
    outcome.emplace<capability::ExecOutput>(std::move(*out));
  else
    outcome.emplace<capability::ExecuteError>(std::get<capability::ExecuteError>(std::move(r)));
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// What the run's context asked of its result, read before the context goes to the cap.
struct ResultKeys {
  std::optional<std::string> idempotency_key;
  std::optional<DateTime> deadline;
};

}  // namespace detail

namespace {

using detail::ResultKeys;

// Books a finished run: statistics, the idempotency entry of a success, the session's turn,
// the audit hook, and the task out of the session's running tasks (for a success together
// with the turn, under one lock of the session).
void book_run(node::NodeState& node, const TaskRun& run, const RunOutcome& outcome,
              const ResultKeys& keys) {
  const std::uint64_t latency = elapsed_ms(run.start);
  if (auto* out = std::get_if<capability::ExecOutput>(&outcome)) {
    // One reading of the wall clock for the figures, the idempotency entry and the session.
    const DateTime now = now_utc();
    node.cap_stats->note_outcome(run.cap_id, cap_hash_of(run), true, latency, std::nullopt, now);
    if (keys.idempotency_key && node.idempotency) {
      DateTime expires = now + std::chrono::seconds(3600);
      if (keys.deadline && *keys.deadline > now) expires = *keys.deadline;
      const std::string compact = codec::to_json(out->result);
      const crypto::Sha256 digest = crypto::sha256(as_bytes(compact));
      node.idempotency->put(*keys.idempotency_key,
                            dispatch::IdempotencyEntry{hex_encode(digest), expires, digest});
    }
    if (run.session_id()) {
      if (out->external_session_id)
        node.sessions->set_external_session_id(*run.session_id(), *out->external_session_id);
      if (auto s = session_of(node, run)) {
        s->last_used_at = now;
        if (s->turn_count < UINT32_MAX) ++s->turn_count;
        session::drop_inflight_task(*s, run.task_id());
      }
      node.sessions->schedule_persist();
    }
    notify_run(node, run, true, std::nullopt, &out->result);
    return;
  }
  const std::string text = *outcome_error(outcome);
  node.cap_stats->note_outcome(run.cap_id, cap_hash_of(run), false, latency, text);
  notify_run(node, run, false, text, nullptr);
  if (run.session_id()) node.sessions->remove_inflight_task(*run.session_id(), run.task_id());
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// A run and what its context asked of its result, on the heap, with its outcome: the frame of
// the body holding them by value would be too large for the loop's frame recycling and the
// allocator's caches.
struct HeldRun {
  TaskRun run;
  ResultKeys keys;
  RunOutcome outcome;
};

// A synchronous task's run with what its answer needs and where it goes; the dispatch timer
// is observed before the answer leaves, or when the run is let go, however the body ends.
struct HeldInboundRun final : HeldRun {
  SyncAnswer answer;
  InboundReply reply;
  bool timer_observed = false;
  // The run is made in place first (the base comes before the members), then the reply taken.
  HeldInboundRun(const TaskRunMaker& make_run, SyncAnswer&& a, InboundReply&& to)
      : HeldRun{make_run(), {}, {}}, answer(std::move(a)), reply(std::move(to)) {
    keys = ResultKeys{run.ctx.idempotency_key, run.ctx.deadline};
  }
  ~HeldInboundRun() {
    if (!timer_observed) observe_timer();
  }
  void observe_timer() {
    timer_observed = true;
    dispatch::observe_dispatch_duration(answer.timer);
  }
  HeldInboundRun(const HeldInboundRun&) = delete;
  HeldInboundRun& operator=(const HeldInboundRun&) = delete;
  // One per call in flight, each for the whole call.
  static void* operator new(std::size_t) { return KeptBlocks<HeldInboundRun>::take(); }
  static void operator delete(void* block) noexcept { KeptBlocks<HeldInboundRun>::give(block); }
};

}  // namespace detail

namespace {

using detail::HeldInboundRun;
using detail::HeldRun;

// The answer to a synchronous task under its task and session ids, made in place.
protocol::AgentResponse answer_of(RunOutcome& outcome, std::string&& task_id,
                                  std::optional<std::string>&& session_id) {
  if (auto* out = std::get_if<capability::ExecOutput>(&outcome)) {
    return protocol::AgentResponse(std::in_place_type<protocol::TaskCompleted>, std::move(task_id),
                                   std::move(out->result), std::move(out->summary),
                                   std::move(session_id), std::move(out->attachments));
  }
  return protocol::AgentResponse(std::in_place_type<protocol::TaskFailed>, std::move(task_id),
                                 *outcome_error(outcome), std::nullopt);
}

// The answer to a synchronous task. The run's ids are taken when nothing else shares them any
// more (the cap let its context go), else copied; so this comes after everything that still
// reads them.
protocol::AgentResponse sync_answer(HeldInboundRun& held) {
  dispatch::CallIdTexts& ids = *held.run.ids;
  if (held.run.ids.use_count() == 1)
    return answer_of(held.outcome, std::move(ids.task_id), std::move(ids.session_id));
  return answer_of(held.outcome, std::string(ids.task_id),
                   std::optional<std::string>(ids.session_id));
}

// The task's answer leaves once the run's dispatch timer is observed, for where the reply
// goes: the peer that asked, or a coroutine of this node that awaits it.
void send_answer(node::NodeState& node, std::unique_ptr<HeldInboundRun> held) {
  protocol::AgentResponse response = sync_answer(*held);
  held->observe_timer();
  // The reply is used where the run keeps it (not moved out); what is left of the run goes
  // after the answer.
  send_inbound_answer(node, std::move(response), held->reply);
  // A result sent as it is (not moved on) is emptied before it is freed (see empty_members).
  if (auto* done = std::get_if<protocol::TaskCompleted>(&response))
    codec::empty_members(done->result);
}

// What the body gives back: a run's outcome; a synchronous task's body sends its answer.
template <class Held>
using BodyResult = std::conditional_t<std::is_same_v<Held, HeldInboundRun>, void, RunOutcome>;

// The body keeps in its frame only what lives across its waits; the work before and after
// them is in plain functions (a coroutine's locals all go into its frame), and what it
// produces is kept on the heap with the run.
template <class Held>
boost::asio::awaitable<BodyResult<Held>> run_held(std::shared_ptr<node::NodeState> node,
                                                  std::unique_ptr<Held> held) {
  TaskRun& run = held->run;
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_same_v<Held, HeldInboundRun>) {
    // Started a round later when the lines waited for company (see start_sync_task).
    if (dispatch::audit_lines_held()) dispatch::write_held_audit_lines();
  }
  bool refused = false;
  if (auto waiting = approval_wait(*node, run)) {
    std::optional<std::string> refusal = co_await std::move(*waiting);
    if (refusal) {
      held->outcome = refused_run(*node, run, std::move(*refusal));
      refused = true;
    }
  }
  if (!refused) {
    mark_inflight(*node, run);
    ChildKillGuard guard(ex, run.task_id(), run.session_id(), node->sessions);
    ServedTask served(node->served_tasks, run.task_id());
    if (!run.stream_id) {
      // A lost native session is retried once with the cap's fallback strategy.
      auto exec = bridge::bridge_exec::execute_with_session_fallback(*run.cap, std::move(run.ctx),
                                                                     std::move(run.input));
      capability::ExecResult result = co_await std::move(exec);
      take_result(held->outcome, std::move(result));
    } else {
      auto streamed = run_streamed(*node, run, held->outcome);
      co_await std::move(streamed);
    }
    book_run(*node, run, held->outcome, held->keys);
    guard.session_done();
  }
  // One return, after the guards above are gone: the answer takes the run's ids.
  if constexpr (std::is_same_v<Held, HeldInboundRun>) {
    send_answer(*node, std::move(held));
    co_return;
  } else {
    co_return std::move(held->outcome);
  }
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_task(std::shared_ptr<node::NodeState> node, TaskRun run) {
  ResultKeys keys{run.ctx.idempotency_key, run.ctx.deadline};
  // Built in place on the heap: the run is moved once, not through a temporary.
  auto held = std::make_unique<HeldRun>(std::move(run), std::move(keys));
  return run_held(std::move(node), std::move(held));
}

namespace {

// A run waiting for its round, with what its body is made of.
struct WaitingRun {
  std::shared_ptr<node::NodeState> node;
  std::unique_ptr<HeldInboundRun> held;
};

// The runs of one round of the loop whose start waits for that round: started together, in
// the order they came, by one posted turn (a post per body cost more than the rest of its
// start). A run's body (its coroutine frame) is made when it starts, so that one body's frames
// are freed before the next one's are taken (with many calls in flight, frames made ahead and
// alive together miss the loop's frame recycling). The thread keeps the round it fills until
// that round starts; a round whose turn is dropped unrun (its loop shut down) lets its runs go
// with the turn, as a posted body would.
struct WaitingRound {
  explicit WaitingRound(const boost::asio::any_io_executor& e) : ex(e) {}
  boost::asio::any_io_executor ex;
  std::vector<WaitingRun> runs;
  bool started = false;
  std::atomic<bool> dropped{false};
};

thread_local std::shared_ptr<WaitingRound> t_waiting_round;
// A round that has started its bodies, kept with its room for the thread's next one.
thread_local std::shared_ptr<WaitingRound> t_spare_round;

// A round for `ex`, not yet posted, with no bodies.
std::shared_ptr<WaitingRound> fresh_round(const boost::asio::any_io_executor& ex) {
  if (!t_spare_round) return std::make_shared<WaitingRound>(ex);
  std::shared_ptr<WaitingRound> round = std::move(t_spare_round);
  round->ex = ex;
  round->started = false;
  return round;
}

// The posted turn that starts a round's bodies.
class StartRound {
 public:
  explicit StartRound(std::shared_ptr<WaitingRound> round) : round_(std::move(round)) {}
  StartRound(StartRound&&) = default;
  StartRound& operator=(StartRound&&) = delete;
  ~StartRound() {
    if (round_ && !round_->started) {
      round_->dropped.store(true, std::memory_order_relaxed);
      round_->runs.clear();
    }
  }
  void operator()() {
    WaitingRound& round = *round_;
    round.started = true;
    // Bodies that come while these run (a request served inside one of them) make a round of
    // their own.
    if (t_waiting_round == round_) t_waiting_round.reset();
    for (auto& run : round.runs) {
      auto body = run_held(std::move(run.node), std::move(run.held));
      net::spawn_detached(round.ex, std::move(body));
    }
    round.runs.clear();
    if (!t_spare_round && round_.use_count() == 1) {
      round.ex = boost::asio::any_io_executor();  // a kept round holds on to no loop
      t_spare_round = std::move(round_);
    }
  }

 private:
  std::shared_ptr<WaitingRound> round_;
};

}  // namespace

void start_sync_task(const boost::asio::any_io_executor& ex, std::shared_ptr<node::NodeState> node,
                     TaskRunMaker make_run, SyncAnswer&& answer, InboundReply&& reply) {
  auto held = std::make_unique<HeldInboundRun>(make_run, std::move(answer), std::move(reply));
  // The consent-check lines the thread holds reach the file before the run, which may take
  // long. When they wait a round of the loop for company, the body starts a round later (its
  // start posted instead of a wait of its own, together with the round's other such bodies),
  // and the first of them writes the lines held by then.
  const bool wait = dispatch::audit_lines_held() &&
                    dispatch::held_audit_lines_wait_a_round(held->answer.may_wait);
  if (!wait) {
    auto body = run_held(std::move(node), std::move(held));
    net::spawn_detached(ex, std::move(body));
    return;
  }
  WaitingRound* round = t_waiting_round.get();
  if (round && !round->dropped.load(std::memory_order_relaxed) && round->ex == ex) {
    round->runs.push_back({std::move(node), std::move(held)});
    return;
  }
  t_waiting_round = fresh_round(ex);
  t_waiting_round->runs.push_back({std::move(node), std::move(held)});
  boost::asio::post(ex, StartRound(t_waiting_round));
}

boost::asio::awaitable<void> run_async_task(std::shared_ptr<node::NodeState> node,
                                            capability::CapabilityPtr cap,
                                            dispatch::ExecContext ctx, nlohmann::json input,
                                            task_registry::TaskHandle task,
                                            std::shared_ptr<std::atomic<bool>> cancel_flag,
                                            std::optional<std::string> session_id) {
  const auto start = std::chrono::steady_clock::now();
  ServedTask served(node->served_tasks, task.id);
  auto starting = cap->execute_stream_with_context(std::move(ctx), std::move(input));
  std::unique_ptr<capability::ExecStream> stream = co_await std::move(starting);
  std::optional<capability::ExecOutput> held;
  for (;;) {
    std::optional<capability::ExecStreamItem> item = co_await stream->next();
    if (!item) break;
    if (cancel_flag->load()) continue;
    if (auto* chunk = std::get_if<capability::Chunk>(&*item)) {
      node->tasks.mark_streaming(task, std::move(chunk->text));
    } else if (auto* done = std::get_if<capability::Done>(&*item)) {
      held = std::move(done->output);
    } else {
      node->tasks.fail(task, std::get<capability::Failed>(*item).error.display(), elapsed_ms(start),
                       500);
      co_return;
    }
  }
  if (held) {
    if (session_id && held->external_session_id)
      node->sessions->set_external_session_id(*session_id, *held->external_session_id);
    node->tasks.complete(task, std::move(held->summary), std::move(held->result),
                         elapsed_ms(start));
  } else if (!cancel_flag->load()) {
    node->tasks.fail(task, "execute_stream ended without Done", elapsed_ms(start), 500);
  }
}

void rewrite_returned_attachments(protocol::AgentResponse& response, bool enabled,
                                  const std::string& caller_peer_id, const std::string& own_peer_id,
                                  const std::string& cap_id,
                                  file_token_registry::FileTokenRegistry& tokens) {
  if (!enabled) return;
  auto* done = std::get_if<protocol::TaskCompleted>(&response);
  if (done == nullptr || done->attachments.empty()) return;
  for (auto& att : done->attachments) {
    auto* in = std::get_if<protocol::InlineAttachment>(&att);
    if (in == nullptr) continue;
    std::optional<Bytes> plain = base64_decode(in->data);
    if (!plain || plain->size() <= kInlineAttachmentMax) continue;
    auto warn = [&](std::string_view message, const std::string& error) {
      const log::Field fields[] = {{"error", error}, {"name", in->name}};
      log::emit({log::Level::warn, "zelk::reverse_attachment", message, fields});
    };
    Result<protocol::EncryptedPayload> sealed = protocol::encrypt_payload(*plain);
    if (!sealed) {
      warn("reference payload encrypt failed; falling back to Inline", sealed.error().message());
      continue;
    }
    tokens.evict_expired();
    Result<file_token_registry::MintedToken> minted =
        tokens.mint(std::move(sealed->sealed), caller_peer_id, cap_id);
    if (!minted) {
      warn("token mint failed; falling back to Inline (cap rate-limited)",
           minted.error().message());
      continue;
    }
    protocol::ReferenceAttachment ref;
    ref.name = in->name;
    ref.mime_type = in->mime_type;
    ref.file_id = minted->file_id;
    ref.size = minted->size;
    ref.peer_id = own_peer_id;
    ref.token = minted->token;
    ref.encryption = std::move(sealed->header);
    att = std::move(ref);
  }
}

}  // namespace zelk::agent::runtime
