#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/chain_approval.h"
#include "core/result.h"

// The small tagged events of two server-sent event streams of the local API, and their data
// lines: the chain-approval watch (GET /approvals/watch) and the gateway reply stream (the
// answer of POST /gateway/inbound). Members keep a fixed order with "type" first; the
// programs at the other end parse exactly this shape.
namespace zelk::cli::api::events {

// One server-sent event on the wire: "event: {name}\n", "data: {data}\n" and an empty line.
std::string sse_event(std::string_view name, std::string_view data);

// A forwarded call was decided ("chain.resolved"); peer_id and cap_id are set when the
// owner picked another target.
struct ChainResolved {
  std::string id;
  std::string decision;
  std::optional<std::string> peer_id;
  std::optional<std::string> cap_id;
};
// "chain.pending" carries the held call itself.
using ChainApprovalEvent = std::variant<chain_approval::PendingChainCall, ChainResolved>;

// "chain.pending" or "chain.resolved": the event's type and the name of its SSE event.
std::string_view event_name(const ChainApprovalEvent& event);
// The compact JSON of the event's data line.
Result<std::string> to_json(const ChainApprovalEvent& event);
// The whole event under `name` (the watch names it event_name(event)).
Result<std::string> to_sse_event(std::string_view name, const ChainApprovalEvent& event);

// The gateway reply stream's events, in tag order.
struct GatewayTyping {};
struct GatewayAgentPicked {
  std::string agent;
  std::string peer_id;
  float similarity = 0;  // null when not finite
};
struct GatewayChunk {
  std::string text;
};
struct GatewayFinal {
  std::string text;
  std::string session_id;
  std::uint64_t latency_ms = 0;
};
struct GatewayError {
  std::string message;
};
using GatewayStreamEvent =
    std::variant<GatewayTyping, GatewayAgentPicked, GatewayChunk, GatewayFinal, GatewayError>;

// The compact JSON of the event's data line (snake_case members).
Result<std::string> to_json(const GatewayStreamEvent& event);
// The whole event under `name` (the gateway names every event "event").
Result<std::string> to_sse_event(std::string_view name, const GatewayStreamEvent& event);

namespace detail {
struct ChainSubscriberQueue;
}

// The receiving end of the chain-approval events: each receiver gets every event sent after
// it subscribed; one that falls more than the channel's capacity behind loses the oldest.
class ChainEventReceiver {
 public:
  explicit ChainEventReceiver(std::shared_ptr<detail::ChainSubscriberQueue> queue);
  ~ChainEventReceiver();
  ChainEventReceiver(ChainEventReceiver&&) noexcept;
  ChainEventReceiver& operator=(ChainEventReceiver&&) noexcept;

  std::optional<ChainApprovalEvent> try_next();
  // Waits for the next event; none once the sending side is gone and nothing is left.
  boost::asio::awaitable<std::optional<ChainApprovalEvent>> next();
  // Events lost because this receiver fell behind.
  std::uint64_t lagged() const;

 private:
  std::shared_ptr<detail::ChainSubscriberQueue> queue_;
};

// The sending side of the chain-approval event channel (room for `capacity` events per
// receiver). Destroying it closes every receiver.
class ChainEventSender {
 public:
  explicit ChainEventSender(std::size_t capacity = 64) : capacity_(capacity) {}
  ~ChainEventSender();
  ChainEventSender(const ChainEventSender&) = delete;
  ChainEventSender& operator=(const ChainEventSender&) = delete;

  // Hands the event to every live receiver; returns how many there were.
  std::size_t send(const ChainApprovalEvent& event);
  ChainEventReceiver subscribe();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::ChainSubscriberQueue>> receivers_;
};

}  // namespace zelk::cli::api::events
