/*
 * Runs one of this node's own caps for the node itself, either as a stream of items or to one
 * final result. Both ways look up the cap, ask the breaker, settle on a session under the node's
 * own peer text and check the input against the cap's schema, in that order, before the cap
 * starts. The streamed way hands back a wrapper that books the outcome when the cap's final item
 * is pulled through it; the other way books it before returning. Statistics and sessions live in
 * the shared node state, which both coroutines and the wrapper keep alive through their own
 * pointer.
 */
#include "agent/runtime/execute.h"

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/breaker.h"
#include "agent/dispatch/call_checks.h"
#include "agent/runtime/async_task.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "core/uuid.h"
#include "protocol/schema.h"

namespace zelk::agent::runtime {
namespace {

// Passes the cap's items on one at a time and acts only on Failed and Done; other items go through
// untouched. Booking is driven by the reader: if it stops pulling before the final item, no
// outcome is noted for the call.
class LocalExecStream : public capability::ExecStream {
 public:
  LocalExecStream(std::shared_ptr<node::NodeState> node,
                  std::unique_ptr<capability::ExecStream> inner, CallIds ids,
                  std::chrono::steady_clock::time_point start)
      : node_(std::move(node)), inner_(std::move(inner)), ids_(std::move(ids)), start_(start) {}

  // The booking comes before the item is returned, so a reader that sees Done finds the session
  // and the statistics already updated.
  boost::asio::awaitable<std::optional<capability::ExecStreamItem>> next() override {
    // Once the inner stream has reported its end it is not asked again; later calls answer with
    // nothing at once.
    if (ended_) co_return std::nullopt;
    std::optional<capability::ExecStreamItem> item = co_await inner_->next();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    // The pointer reaches into the item itself, so replacing the error below also changes what the
    // reader gets. The text is taken after that, which gives the reader, the statistics and the
    // audit hook the same wording.
    if (auto* failed = std::get_if<capability::Failed>(&*item)) {
      // A lost native session is ended but not retried here, since earlier items may already have
      // reached the reader. Without a session id the error passes unchanged.
      if (failed->error.kind == capability::ExecuteError::Kind::native_cli_session_invalid &&
          ids_.session_id) {
        node_->sessions->end_session(*ids_.session_id);
        failed->error = capability::ExecuteError::failed(
            "CLI session not found; session invalidated, retry will start fresh");
      }
      const std::string text = failed->error.display();
      node_->cap_stats->note_outcome(ids_.cap_id, false, elapsed_ms(start_), text);
      notify_inbound_audit_hook(node_->inbound_audit_hook.get(), ids_, start_, false, text,
                                std::nullopt);
    } else if (auto* done = std::get_if<capability::Done>(&*item)) {
      node_->cap_stats->note_outcome(ids_.cap_id, true, elapsed_ms(start_), std::nullopt);
      if (ids_.session_id) {
        if (done->output.external_session_id)
          node_->sessions->set_external_session_id(*ids_.session_id,
                                                   *done->output.external_session_id);
        if (auto s = node_->sessions->get_mut(*ids_.session_id)) {
          s->last_used_at = now_utc();
          // The count stops at UINT32_MAX instead of wrapping to 0: 4 becomes 5, but 4294967295
          // stays.
          if (s->turn_count < UINT32_MAX) ++s->turn_count;
        }
        node_->sessions->schedule_persist();
      }
      std::optional<nlohmann::json> usage;
      // The member is looked for first because operator[] on a mutable object would insert a null
      // "usage" into the result the reader is about to receive.
      if (done->output.result.is_object() && done->output.result.contains("usage"))
        usage = done->output.result["usage"];
      notify_inbound_audit_hook(node_->inbound_audit_hook.get(), ids_, start_, true, std::nullopt,
                                std::move(usage));
    }
    co_return item;
  }

 private:
  std::shared_ptr<node::NodeState> node_;
  std::unique_ptr<capability::ExecStream> inner_;
  CallIds ids_;
  std::chrono::steady_clock::time_point start_;
  bool ended_ = false;
};

}  // namespace

// The caller passes its own start, so the noted latency includes the checks made before the
// session was refused.
Error fail_session_limit(node::NodeState& node, const std::string& cap_id,
                         std::chrono::steady_clock::time_point start) {
  std::string text = "session limit reached for caller";
  node.cap_stats->note_outcome(cap_id, false, elapsed_ms(start), text);
  return Error(std::move(text));
}

Error fail_cap_not_found(node::NodeState& node, const std::string& cap_id) {
  std::string text = "capability not found: " + cap_id;
  node.cap_stats->note_outcome(cap_id, false, 0, text);
  return Error(std::move(text));
}

// The parameters are taken by value because the body starts only when awaited and may suspend;
// they must live in the coroutine's frame.
boost::asio::awaitable<Result<std::unique_ptr<capability::ExecStream>>> execute_local(
    std::shared_ptr<node::NodeState> node, std::string cap_id, nlohmann::json input,
    std::optional<std::string> session_id) {
  const auto start = std::chrono::steady_clock::now();
  capability::CapabilityPtr cap = node->caps.get(cap_id);
  if (!cap) co_return fail_cap_not_found(*node, cap_id);
  if (auto evicted = node->cap_breaker->eviction_error(cap_id)) co_return Error(*evicted);
  const std::string caller = node->local_peer_text;
  // Without an id, a session the node already has for this cap is continued; when there is none,
  // the empty id goes on to get_or_create.
  if (!session_id) session_id = node->sessions->find_for_caller(caller, cap_id);
  std::optional<session::SessionContext> sess = node->sessions->get_or_create(
      session_id ? std::optional<std::string_view>(*session_id) : std::nullopt, caller, cap_id);
  if (!sess) co_return fail_session_limit(*node, cap_id, start);
  if (auto s = node->sessions->get_mut(sess->session_id)) s->last_used_at = now_utc();
  // The session is settled and touched before this check, so refused input still counts as use of
  // it.
  if (auto v = protocol::validate_against_schema(cap->descriptor().input_schema, input, "$")) {
    std::string text = protocol::input_schema_invalid_text(*v);
    node->cap_stats->note_outcome(cap_id, false, elapsed_ms(start), text);
    co_return Error(std::move(text));
  }
  const std::string task_id = "self-" + uuid::v4();
  dispatch::ExecContext ctx;
  ctx.bridge.set_caller_peer_id(caller);
  ctx.bridge.set_session_id(sess->session_id);
  ctx.bridge.external_session_id = sess->external_session_id;
  // The count comes from the copy taken above and leaves out the current turn: after three
  // finished turns the cap is given 3.
  ctx.bridge.turn_count = sess->turn_count;
  ctx.bridge.is_self_call = true;
  ctx.bridge.reserved_flag = true;
  auto starting = cap->execute_stream_with_context(std::move(ctx), std::move(input));
  std::unique_ptr<capability::ExecStream> inner = co_await std::move(starting);
  // Nothing is booked as a success yet. The wrapper gets the original start, so its latency covers
  // the checks, the cap's start and the time the reader takes between items.
  co_return std::unique_ptr<capability::ExecStream>(std::make_unique<LocalExecStream>(
      node, std::move(inner), CallIds{cap_id, task_id, caller, sess->session_id}, start));
}

namespace {

// Built anew for each run, because a context is moved into the cap and the retry needs one for its
// own session.
dispatch::ExecContext self_call_context(const session::SessionContext& sess,
                                        const std::string& caller) {
  dispatch::ExecContext ctx;
  ctx.bridge.set_caller_peer_id(caller);
  ctx.bridge.set_session_id(sess.session_id);
  ctx.bridge.external_session_id = sess.external_session_id;
  ctx.bridge.turn_count = sess.turn_count;
  return ctx;
}

// Called after a successful run only, so a failed run leaves the turn count as it was.
void self_assistant_turn(session::SessionStore& sessions, const std::string& id) {
  if (auto s = sessions.get_mut(id)) {
    s->last_used_at = now_utc();
    if (s->turn_count < UINT32_MAX) ++s->turn_count;
  }
}

// Marks the session as used without counting: a question and its answer make one turn, counted
// when the answer arrives.
void self_user_turn(session::SessionStore& sessions, const std::string& id) {
  if (auto s = sessions.get_mut(id)) s->last_used_at = now_utc();
}

}  // namespace

boost::asio::awaitable<Result<capability::ExecOutput>> execute_with_session(
    std::shared_ptr<node::NodeState> node, std::string cap_id,
    std::optional<std::string> session_id, nlohmann::json input) {
  using capability::ExecuteError;
  const auto start = std::chrono::steady_clock::now();
  capability::CapabilityPtr cap = node->caps.get(cap_id);
  if (!cap) co_return fail_cap_not_found(*node, cap_id);
  if (auto evicted = node->cap_breaker->eviction_error(cap_id)) co_return Error(*evicted);
  const std::string caller = node->local_peer_text;
  if (!session_id) session_id = node->sessions->find_for_caller(caller, cap_id);
  std::optional<session::SessionContext> sess = node->sessions->get_or_create(
      session_id ? std::optional<std::string_view>(*session_id) : std::nullopt, caller, cap_id);
  if (!sess) co_return fail_session_limit(*node, cap_id, start);
  self_user_turn(*node->sessions, sess->session_id);
  if (auto v = protocol::validate_against_schema(cap->descriptor().input_schema, input, "$")) {
    std::string text = protocol::input_schema_invalid_text(*v);
    node->cap_stats->note_outcome(cap_id, false, elapsed_ms(start), text);
    co_return Error(std::move(text));
  }
  const auto found = dispatch::parse_input_attachments(input);
  if (!found.empty()) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& d : found)
      listed.push_back({{"kind", d.kind}, {"name", d.name}, {"mimeType", d.mime}});
    // No task id is made on this path, so the trace carries the session id in that field. The line
    // is written before the acceptance check, so refused attachments are traced too.
    const std::string line =
        "[attachment-trace] attachments_received task_id=" + sess->session_id +
        " capability=" + std::string(cap_id) + " from_peer=" + std::string(caller) +
        " count=" + std::to_string(found.size()) + " attachments=" + listed.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (auto refused =
            dispatch::check_attachment_accepts(cap->descriptor().accepts, found, cap_id)) {
      node->cap_stats->note_outcome(cap_id, false, elapsed_ms(start), *refused);
      co_return Error(*refused);
    }
  }
  // The input is passed without being moved, because a retry needs it again.
  auto running = cap->execute_with_context(self_call_context(*sess, caller), input);
  capability::ExecResult result = co_await std::move(running);
  if (auto* out = std::get_if<capability::ExecOutput>(&result)) {
    node->cap_stats->note_outcome(cap_id, true, elapsed_ms(start), std::nullopt);
    if (out->external_session_id)
      node->sessions->set_external_session_id(sess->session_id, *out->external_session_id);
    if (out->cap_cwd) node->sessions->set_cap_cwd(sess->session_id, *out->cap_cwd);
    self_assistant_turn(*node->sessions, sess->session_id);
    node->sessions->schedule_persist();
    co_return std::move(*out);
  }
  const ExecuteError& err = std::get<ExecuteError>(result);
  // Any other failure is final and booked here. A lost session is not booked yet: the call gets
  // one outcome, after the retry, with latency from the first start. A first run of 200 ms and a
  // second of 300 ms are noted as about 500 ms.
  if (err.kind != ExecuteError::Kind::native_cli_session_invalid) {
    std::string text = err.display();
    node->cap_stats->note_outcome(cap_id, false, elapsed_ms(start), text);
    co_return Error(std::move(text));
  }
  // The tool lost its conversation: end the session and run once more on a fresh one.
  node->sessions->end_session(err.text);
  // The empty id is passed directly, without find_for_caller, so no earlier session is looked up
  // for the retry.
  std::optional<session::SessionContext> fresh =
      node->sessions->get_or_create(std::nullopt, caller, cap_id);
  if (!fresh) co_return Error("session limit reached for caller (retry)");
  self_user_turn(*node->sessions, fresh->session_id);
  capability::ExecResult retried;
  const protocol::SessionStrategy* strategy = cap->as_bridged();
  // Null both for a cap that is not bridged and for a bridged one with another kind of strategy;
  // those run again in the ordinary way.
  const auto* fallback = strategy ? std::get_if<protocol::FallbackStrategy>(strategy) : nullptr;
  if (fallback) {
    // A copy, because it is moved into the run while the cap keeps its own strategy.
    protocol::SessionStrategy secondary = *fallback->fallback;
    const std::string note =
        "[session-fallback] cap=" + std::string(cap_id) + " retrying with fallback strategy\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
    auto again =
        cap->execute_with_options(self_call_context(*fresh, caller), input, std::move(secondary));
    retried = co_await std::move(again);
  } else {
    auto again = cap->execute_with_context(self_call_context(*fresh, caller), input);
    retried = co_await std::move(again);
  }
  // From here on the fresh session's id is used, so the external id and the turn are recorded
  // there and not on the ended session.
  if (auto* out = std::get_if<capability::ExecOutput>(&retried)) {
    node->cap_stats->note_outcome(cap_id, true, elapsed_ms(start), std::nullopt);
    if (out->external_session_id)
      node->sessions->set_external_session_id(fresh->session_id, *out->external_session_id);
    self_assistant_turn(*node->sessions, fresh->session_id);
    node->sessions->schedule_persist();
    co_return std::move(*out);
  }
  // A second lost session ends here like any other failure, so a call runs the cap at most twice.
  std::string text = std::get<ExecuteError>(retried).display();
  node->cap_stats->note_outcome(cap_id, false, elapsed_ms(start), text);
  co_return Error(std::move(text));
}

}  // namespace zelk::agent::runtime
