// The streamed and the async forms of POST /call.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/p2p_facade.h"
#include "agent/remote_call.h"
#include "agent/runtime/execute.h"
#include "agent/task_registry/timeout_overrides.h"
#include "cli/api/admin/approvals.h"
#include "cli/api/call.h"
#include "cli/std_streams.h"
#include "core/uuid.h"

namespace zelk::cli::api::call {

namespace asio = boost::asio;
namespace tr = agent::task_registry;

namespace {

// Whole milliseconds, rounded down: 1999 microseconds give 1. A negative difference is turned into
// 0 first, because the cast to an unsigned type would make it a huge number.
std::uint64_t stream_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The longest a call waits for a freshly dialled connection before it goes on regardless.
constexpr std::chrono::milliseconds kStreamDialSettle{300};

// The wait's error goes into `ec` instead of being thrown, so a cancelled timer ends the pause
// early and the caller simply carries on.
asio::awaitable<void> stream_pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Sends one event; a client that went away only loses the event.
asio::awaitable<void> emit(const std::shared_ptr<http::BodySink>& sink, std::string_view name,
                           const nlohmann::json& data) {
  // The text is built before the closed check, and the outcome of the send is dropped on purpose.
  // Callers therefore keep reading the stream after the client has left, and a finished remote
  // call is still audited.
  std::string piece = result_or_default(json_event(name, data));
  if (sink->closed()) co_return;
  const bool sent = co_await sink->send(std::move(piece));
  (void)sent;
}

// Sends the event but leaves the sink open. The caller has to call `finish()` and return
// afterwards, as each failure path of run_streamed_call does.
asio::awaitable<void> emit_error(const std::shared_ptr<http::BodySink>& sink, std::uint16_t code,
                                 const std::string& message) {
  nlohmann::json data = {{"code", code}, {"message", message}};
  co_await emit(sink, "error", data);
}

// The result event's data: result, summary, latencyMs, then sessionId when there is one.
nlohmann::json result_data(agent::capability::ExecOutput& out, std::uint64_t latency,
                           const std::optional<std::string>& session_id) {
  nlohmann::json data = nlohmann::json::object();
  // Result and summary are moved out of `out`, so the output can't be used again after this call.
  data["result"] = std::move(out.result);
  data["summary"] = std::move(out.summary);
  data["latencyMs"] = latency;
  if (session_id) data["sessionId"] = *session_id;
  return data;
}

}  // namespace

// Runs one call and reports it as events on `sink`: progress while it waits or dials, a chunk per
// piece of text, then one result or error. Each return path finishes the sink first; a new early
// return has to do the same, or the response is left open.
asio::awaitable<void> run_streamed_call(state::AppState state, CallReq req, std::string capability,
                                        std::shared_ptr<http::BodySink> sink) {
  auto [unused_task, parent] = read_task_ids(req.input);
  (void)unused_task;
  // A call that names a parent task has to pass the approval gate before anything is resolved or
  // dialled. The progress event goes out first, so the client can see what the call is waiting
  // for.
  if (parent) {
    nlohmann::json held = {
        {"stage", "awaiting-approval"}, {"capability", capability}, {"parentTaskId", *parent}};
    co_await emit(sink, "progress", held);
    auto gating = admin::approvals::chain_approval_gate(parent, state, req);
    std::optional<CallFailure> refused = co_await std::move(gating);
    if (refused) {
      co_await emit_error(sink, refused->status, refused->message);
      sink->finish();
      co_return;
    }
  }
  {
    nlohmann::json dialing = {{"stage", "dialing"}, {"capability", req.capability}};
    co_await emit(sink, "progress", dialing);
  }
  auto target = resolve_target(req, "peer multiaddr 缺 /p2p/<id>", "缺 peer 或 peerId");
  if (auto* failed = std::get_if<CallFailure>(&target)) {
    co_await emit_error(sink, failed->status, failed->message);
    sink->finish();
    co_return;
  }
  Target tgt = std::get<Target>(std::move(target));
  // The clock starts after the approval wait and the target lookup. The reported latency therefore
  // covers dialling and execution but not the time spent waiting for approval.
  const auto start = std::chrono::steady_clock::now();
  // `new_session` wins over a session id in the request: with both present, a fresh id is used and
  // the given one is ignored. With neither, the id stays empty and the result event has no
  // sessionId.
  std::optional<std::string> session_id =
      req.new_session ? std::optional<std::string>(uuid::v4()) : req.session_id;
  auto node = state.node_state;
  // Decides two things: whether the call runs in this process or goes to a peer, and further down
  // whether it is audited as an outbound call.
  const bool self = tgt.peer == node->local_peer_id;
  std::unique_ptr<agent::capability::ExecStream> stream;
  if (self) {
    auto starting = agent::runtime::execute_local(node, req.capability, req.input, session_id);
    Result<std::unique_ptr<agent::capability::ExecStream>> started = co_await std::move(starting);
    if (!started) {
      const std::string why = started.error().message();
      co_await emit_error(sink, 500, why);
      sink->finish();
      co_return;
    }
    stream = std::move(*started);
  } else {
    // Without an address there is nothing to dial, and the call goes out by peer id alone.
    if (tgt.address) {
      auto dialing = agent::p2p_facade::dial_and_settle(*node, *tgt.address, kStreamDialSettle);
      Result<void> dialed = co_await std::move(dialing);
      (void)dialed;
    }
    auto opening =
        agent::remote_call::call_streaming(node, tgt.peer, req.capability, req.input, session_id);
    // Unlike the local start, this yields the stream itself and no error to test. Remote trouble
    // shows up in the loop below, as a Failed item or as a stream that ends early.
    stream = co_await std::move(opening);
  }
  std::optional<agent::capability::ExecOutput> done;
  // The local and the remote stream share this loop. It ends in one of three ways: no more items,
  // which leaves `done` empty; a Failed item, which reports and returns; or a Done item, which
  // fills `done`.
  for (;;) {
    std::optional<agent::capability::ExecStreamItem> item = co_await stream->next();
    if (!item) break;
    if (auto* chunk = std::get_if<agent::capability::Chunk>(&*item)) {
      nlohmann::json data = {{"text", chunk->text}};
      co_await emit(sink, "chunk", data);
      continue;
    }
    if (auto* failed = std::get_if<agent::capability::Failed>(&*item)) {
      const std::string why = failed->error.display();
      co_await emit_error(sink, 500, why);
      sink->finish();
      co_return;
    }
    // Chunk and Failed are ruled out by now. If the item variant gains another kind, it needs its
    // own branch above, since `std::get` throws on anything but Done.
    done = std::move(std::get<agent::capability::Done>(*item).output);
    break;
  }
  // The stream is released before the latency is taken and before the closing events are sent, so
  // it isn't held while a slow client reads them.
  stream.reset();
  const std::uint64_t latency = stream_elapsed_ms(start);
  if (!done) {
    co_await emit_error(sink, 500, "stream ended without Done");
    sink->finish();
    co_return;
  }
  // Failures have returned before this point, so only successful remote calls are recorded here.
  // Calls to this node itself count neither in the audit nor in the peer's reputation.
  if (!self) {
    state::audit_outbound_call(*state.cap_stats, *state.db, req.capability, true, latency,
                               std::nullopt, std::nullopt);
    state.reputation->add_success(tgt.peer_text, latency);
  }
  nlohmann::json finished = result_data(*done, latency, session_id);
  co_await emit(sink, "result", finished);
  sink->finish();
}

// Runs one call in the background and reports through the task registry instead of a sink. A local
// target is streamed directly; a remote one is started as an async task on the peer, whose
// snapshots are then polled and mirrored into the local task.
asio::awaitable<void> run_async_call(state::AppState state, CallReq req, std::string task_id,
                                     tr::CreatedTask task) {
  (void)task_id;
  tr::TaskRegistry& tasks = state.tasks;
  // Refers into `task`, which is a by-value parameter and so lives in the coroutine frame across
  // the awaits below.
  const tr::TaskHandle& handle = task.handle;
  // The flag pointer may be null, in which case the task counts as not cancelled. It is read
  // afresh on each call, so a cancel that arrives during an await is noticed at the next check.
  const auto cancelled = [&] { return task.cancel_flag && task.cancel_flag->load(); };
  auto [unused_task, parent] = read_task_ids(req.input);
  (void)unused_task;
  if (parent) {
    tasks.set_phase(handle, "awaiting-approval",
                    {{"capability", req.capability}, {"parentTaskId", *parent}});
    auto gating = admin::approvals::chain_approval_gate(parent, state, req);
    std::optional<CallFailure> refused = co_await std::move(gating);
    if (refused) {
      // The latency is 0 because the clock hasn't started yet; the same holds for a target that
      // can't be resolved. The status comes from the gate, not a fixed 500.
      tasks.fail(handle, refused->message, 0, refused->status);
      co_return;
    }
  }
  tasks.set_phase(handle, "dialing", {{"capability", req.capability}});
  auto target = resolve_target(req, "peer multiaddr missing /p2p/<id>", "missing peer or peerId");
  if (auto* failed = std::get_if<CallFailure>(&target)) {
    tasks.fail(handle, failed->message, 0, failed->status);
    co_return;
  }
  Target tgt = std::get<Target>(std::move(target));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> session_id =
      req.new_session ? std::optional<std::string>(uuid::v4()) : req.session_id;
  auto node = state.node_state;

  if (tgt.peer == node->local_peer_id) {
    auto starting = agent::runtime::execute_local(node, req.capability, req.input, session_id);
    Result<std::unique_ptr<agent::capability::ExecStream>> started = co_await std::move(starting);
    if (!started) {
      tasks.fail(handle, started.error().message(), stream_elapsed_ms(start), 500);
      co_return;
    }
    std::unique_ptr<agent::capability::ExecStream> stream = std::move(*started);
    std::optional<agent::capability::ExecOutput> done;
    for (;;) {
      std::optional<agent::capability::ExecStreamItem> item = co_await stream->next();
      if (!item) break;
      // Cancellation is looked at once per item, so it takes effect when the next item arrives,
      // and that item is dropped even if it is Done.
      if (cancelled()) break;
      if (auto* chunk = std::get_if<agent::capability::Chunk>(&*item)) {
        tasks.mark_streaming(handle, chunk->text);
        continue;
      }
      if (auto* failed = std::get_if<agent::capability::Failed>(&*item)) {
        tasks.fail(handle, failed->error.display(), stream_elapsed_ms(start), 500);
        co_return;
      }
      done = std::move(std::get<agent::capability::Done>(*item).output);
      break;
    }
    stream.reset();
    // A finished output completes the task even if the cancel flag was set meanwhile. With no
    // output, the task fails only if it wasn't cancelled; a cancelled one gets neither call here.
    if (done) {
      tasks.complete(handle, std::move(done->summary), std::move(done->result),
                     stream_elapsed_ms(start));
    } else if (!cancelled()) {
      tasks.fail(handle, "stream ended without Done", stream_elapsed_ms(start), 500);
    }
    co_return;
  }

  if (tgt.address) {
    auto dialing = agent::p2p_facade::dial_and_settle(*node, *tgt.address, kStreamDialSettle);
    Result<void> dialed = co_await std::move(dialing);
    (void)dialed;
  }
  protocol::TaskRequest request;
  // The peer gets a new id of its own, not the local task's. Later status and cancel requests use
  // the id from the peer's acceptance, kept in `remote_id`.
  request.task_id = uuid::v4();
  request.capability = req.capability;
  request.input = req.input;
  request.session_id = session_id;
  if (node->reverse_attachments)
    request.protocol_features.emplace_back(protocol::kFeatureAttachmentsRecv);
  request.async = true;
  std::string remote_id;
  {
    auto sending =
        node->transport->send_agent_request(tgt.peer, protocol::AgentRequest(std::move(request)));
    Result<protocol::AgentResponse> reply = co_await std::move(sending);
    // Transport errors, a rejection by the peer and a reply of the wrong kind are gathered here,
    // so that all three fail the task through one exit with the same prefix.
    std::optional<std::string> failure;
    if (!reply) {
      failure = reply.error().message();
    } else if (auto* accepted = std::get_if<protocol::TaskAccepted>(&*reply)) {
      remote_id = accepted->task_id;
    } else if (auto* rejected = std::get_if<protocol::TaskFailed>(&*reply)) {
      failure = "remote rejected: " + rejected->error;
    } else {
      failure = protocol::unexpected_response(*reply).message();
    }
    if (failure) {
      tasks.fail(handle, "remote async dispatch failed: " + *failure, stream_elapsed_ms(start),
                 500);
      co_return;
    }
  }
  const std::string& peer_text = tgt.peer_text;
  tasks.set_phase(handle, "remote-accepted", {{"peerId", peer_text}, {"remoteTaskId", remote_id}});
  // How many of the peer's events have been handled so far. If the first snapshot holds 3 events
  // and the next one 5, the second round forwards only indexes 3 and 4; without this count, text
  // would be repeated on each poll.
  std::size_t mirrored = 0;
  // A peer that stays silent cannot keep the task alive past the daemon's task limit.
  const std::uint64_t task_limit = agent::task_registry::task_timeout_secs(state.task_timeout_secs);
  // Counted from `start`, so dialling and dispatch use up part of the limit. A limit of 0 is
  // raised to one second. The deadline is tested only after a poll that brought no usable
  // snapshot.
  const auto give_up = start + std::chrono::seconds(std::max<std::uint64_t>(task_limit, 1));
  // The first poll goes out at once, so a short remote task is picked up without delay; later
  // polls are a second apart.
  bool first = true;
  for (;;) {
    if (!first) co_await stream_pause(std::chrono::seconds(1));
    first = false;
    // The peer is told once to cancel, and its answer doesn't matter, because the local loop stops
    // either way.
    if (cancelled()) {
      auto cancelling = node->transport->send_agent_request(
          tgt.peer, protocol::AgentRequest(protocol::TaskCancelRequest{remote_id}));
      Result<protocol::AgentResponse> ignored = co_await std::move(cancelling);
      (void)ignored;
      co_return;
    }
    auto asking = node->transport->send_agent_request(
        tgt.peer, protocol::AgentRequest(protocol::TaskStatusRequest{remote_id}));
    Result<protocol::AgentResponse> reply = co_await std::move(asking);
    const protocol::TaskSnapshotResp* snap =
        reply ? std::get_if<protocol::TaskSnapshotResp>(&*reply) : nullptr;
    // The peer has answered that it doesn't know the task, so asking again is pointless. Other
    // unusable replies are treated as passing trouble and retried until the deadline.
    if (reply && std::holds_alternative<protocol::TaskNotFound>(*reply)) {
      tasks.fail(handle, "remote task vanished (GC'd before completion?)", stream_elapsed_ms(start),
                 410);
      co_return;
    }
    if (!snap) {
      log_stream() << "[async-poll] remote_task_status: "
                   << (reply ? protocol::unexpected_response(*reply).message()
                             : reply.error().message())
                   << "; retrying\n";
      if (std::chrono::steady_clock::now() >= give_up) {
        tasks.fail(
            handle,
            "remote task status unavailable; gave up after " + std::to_string(task_limit) + "s",
            stream_elapsed_ms(start), 504);
        co_return;
      }
      continue;
    }
    const nlohmann::json& s = snap->snapshot;
    // Events are mirrored before the status is examined. The last snapshot can carry both new
    // chunks and the final state, and those chunks would be lost if the task were completed first.
    if (auto ev = s.find("events"); ev != s.end() && ev->is_array()) {
      for (std::size_t i = mirrored; i < ev->size(); ++i) {
        const nlohmann::json& e = (*ev)[i];
        // A malformed entry is passed over but still counts towards `mirrored`, so it isn't looked
        // at again.
        if (!e.is_object()) continue;
        const auto kind = e.value("event", std::string());
        if (kind == "progress") {
          std::string stage;
          if (auto st = e.find("stage"); st != e.end() && st->is_string()) stage = *st;
          nlohmann::json detail = e.contains("detail") ? e["detail"] : nlohmann::json();
          tasks.set_phase(handle, stage, std::move(detail));
        } else if (kind == "chunk") {
          if (auto t = e.find("text"); t != e.end() && t->is_string())
            tasks.mark_streaming(handle, *t);
        }
      }
      mirrored = ev->size();
    }
    // A missing or odd status becomes null and its state an empty string, which matches none of
    // the final states below, so the loop polls again.
    const nlohmann::json status =
        s.contains("status") && s["status"].is_object() ? s["status"] : nlohmann::json();
    const std::string st = status.is_object() ? status.value("state", std::string()) : "";
    const auto remote_latency = [&] {
      // Only an unsigned number is accepted; a missing, negative or textual latency counts as 0.
      auto l = status.find("latencyMs");
      return l != status.end() && l->is_number_unsigned() ? l->get<std::uint64_t>() : 0;
    };
    // Uses the latency the peer reports, not the local clock, which would add up to a second of
    // polling delay. The audit and the reputation get that same value.
    if (st == "completed") {
      const std::uint64_t latency = remote_latency();
      state::audit_outbound_call(*state.cap_stats, *state.db, req.capability, true, latency,
                                 std::nullopt, std::nullopt);
      state.reputation->add_success(peer_text, latency);
      std::string summary;
      if (auto sm = status.find("summary"); sm != status.end() && sm->is_string()) summary = *sm;
      nlohmann::json result = status.contains("result") ? status["result"] : nlohmann::json();
      tasks.complete(handle, std::move(summary), std::move(result), latency);
      co_return;
    }
    if (st == "failed") {
      std::string error = "remote failed";
      if (auto er = status.find("error"); er != status.end() && er->is_string()) error = *er;
      tasks.fail(handle, error, remote_latency(), 500);
      co_return;
    }
    // The peer ended the task without being asked from here, so the local task is closed as failed
    // with 499. Any state not handled above leads to another poll.
    if (st == "cancelled") {
      tasks.fail(handle, "remote cancelled", stream_elapsed_ms(start), 499);
      co_return;
    }
  }
}

}  // namespace zelk::cli::api::call
