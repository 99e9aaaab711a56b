/*
 * Holds a call that needs the owner's approval as a suspended coroutine until a decision or the
 * time-out arrives. A call that may_pass does not let through gets a queue row if a queue is set,
 * then an entry in the pending table whose reply sends into a channel, then a link from the row id
 * to the gate id. The coroutine then races the channel against a timer and turns the winner into
 * an empty result or a refusal text.
 */
#include "agent/approval_gate.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/text_util.h"
#include "core/log.h"

namespace zelk::agent::approval_gate {
namespace {

using DecisionChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, approval::ApprovalDecision)>;

bool gate_switched_off() {
  const char* v = std::getenv("ZELK_APPROVAL_GATE");
  // Only the exact text "off" opens the gate; "OFF", an empty value or an unset variable leave it
  // on.
  return v != nullptr && std::string_view(v) == "off";
}

}  // namespace

bool may_pass(const ApprovalMap& approval_map, const GateCall& call) {
  if (gate_switched_off()) return true;
  if (!approval_map.contains(call.cap_id)) return true;
  if (call.caller_peer_id == call.own_peer_id) return true;
  // Both fingerprints must be present: two absent ones would compare equal as optionals, yet they
  // prove no common owner.
  if (call.caller_owner_fingerprint && call.requirements.owner_fingerprint &&
      *call.caller_owner_fingerprint == *call.requirements.owner_fingerprint)
    return true;
  const auto& r = call.requirements;
  return r.allowed_peer_ids.contains(call.caller_peer_id) ||
         r.allowed_owners.contains(call.caller_peer_id) || r.other.contains(call.caller_peer_id);
}

namespace {

std::int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string approval_summary(const nlohmann::json& input) {
  std::string text;
  // The type is tested before the conversion, which would throw on anything but a string: {"text":
  // 5, "prompt": "hi"} gives "hi".
  if (input.is_object() && input.contains("text") && input["text"].is_string())
    text = input["text"].get<std::string>();
  else if (input.is_object() && input.contains("prompt") && input["prompt"].is_string())
    text = input["prompt"].get<std::string>();
  else
    text = input.dump();
  std::string_view rest = text;
  std::size_t taken = 0;
  // Counts code points, not bytes, so a character is not cut in half. With 300 characters of 3
  // bytes each, 200 are taken, 300 of the 900 bytes remain in rest, and the first 600 are
  // returned.
  while (!rest.empty() && taken < 200) {
    next_code_point(rest);
    ++taken;
  }
  return text.substr(0, text.size() - rest.size());
}

std::string short_peer(std::string_view peer_id) {
  if (peer_id.size() <= 14) return std::string(peer_id);
  return std::string(peer_id.substr(0, 6)) + "…" + std::string(peer_id.substr(peer_id.size() - 4));
}

boost::asio::awaitable<std::optional<std::string>> gate_call(ApprovalGate& gate,
                                                             const ApprovalMap& approval_map,
                                                             GateCall call) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (may_pass(approval_map, call)) co_return std::nullopt;

  const std::string summary = approval_summary(call.input);
  std::shared_ptr<approval::LinkMap> links = approval::global_shared_map();
  if (!links) links = std::make_shared<approval::LinkMap>();

  // Stays empty when no queue is set; the decide handler then releases the call by its gate id
  // alone.
  std::optional<std::string> request_id;
  if (auto queue = approval::global_approval_queue()) {
    std::lock_guard lock(queue->mutex);
    request_id = queue->queue.enqueue(call.caller_peer_id, call.cap_id, "execute");
  }

  // The counter keeps ids apart when two calls arrive in the same millisecond; the first call gets
  // number 1.
  const std::uint64_t seq = gate.next_seq.fetch_add(1) + 1;
  const std::string gate_id = "apv-" + std::to_string(wall_millis()) + "-" + std::to_string(seq);

  auto ex = co_await boost::asio::this_coro::executor;
  // Room for one decision lets try_send succeed even before the receive below has started. The
  // channel is the concurrent kind because the decision may come from another thread.
  auto channel = std::make_shared<DecisionChannel>(ex, 1);
  auto entry = std::make_shared<approval::HeldApproval>();
  entry->id = gate_id;
  entry->peer_id = call.caller_peer_id;
  entry->cap_id = call.cap_id;
  entry->task_id = call.task_id;
  entry->summary = summary;
  entry->created_at_ms = wall_millis();
  entry->request_id = request_id;
  // The entry can outlive this coroutine in the hands of a decide handler. A weak pointer lets a
  // late reply find the channel gone and drop the decision.
  std::weak_ptr<DecisionChannel> weak = channel;
  entry->reply = [weak](approval::ApprovalDecision d) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, d);
  };
  // The entry goes in complete and before its link, since a decision that followed the link to a
  // missing entry would be answered 410 and use up the link.
  gate.pending->insert(gate_id, entry);
  if (request_id) links->insert(*request_id, gate_id);

  const std::string line = "[approval] 待审批 id=" + gate_id + " cap=" + call.cap_id +
                           " from=" + short_peer(call.caller_peer_id) + " summary=" + summary +
                           "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  boost::asio::steady_timer timer(ex);
  timer.expires_after(gate.timeout);
  // Errors are stored here instead of thrown, so a failed receive ends the race as a normal result
  // and is told apart by recv_ec.
  boost::system::error_code recv_ec;
  boost::system::error_code timer_ec;
  auto receive =
      channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, recv_ec));
  auto expire = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, timer_ec));
  // The first branch to finish cancels the other; index 0 is the decision and index 1 the timer.
  auto race = std::move(receive) || std::move(expire);
  auto outcome = co_await std::move(race);

  gate.pending->remove(gate_id);
  if (outcome.index() == 0 && !recv_ec) {
    if (std::get<0>(outcome) == approval::ApprovalDecision::allow) co_return std::nullopt;
    co_return std::string(kDenied);
  }
  // Reached when the timer wins, and also when the receive ended with an error, so a call without
  // a decision is refused.
  co_return std::string(kTimedOut);
}

}  // namespace zelk::agent::approval_gate
