/*
 * Turns chain-approval and gateway events into compact JSON and server-sent event text, and passes
 * chain-approval events from one sender to many receivers. Subscribing makes a queue that the
 * receiver owns and the sender watches through a weak pointer, so dropping the receiver ends the
 * subscription. Sending copies the event into the live queues and wakes a receiver that waits in
 * next(). The sender takes its own lock first and a queue's lock second; receivers take just the
 * queue's lock, so the two sides cannot deadlock.
 */
#include "cli/api/events.h"

#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/json_writer.h"

namespace zelk::cli::api::events {

namespace detail {

using ChainWake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The mutex guards the changing fields, which sender and receiver share. `waiter` is set while a
// next() call waits for an event, and empty once that call was signalled.
struct ChainSubscriberQueue {
  std::mutex mutex;
  std::deque<ChainApprovalEvent> events;
  std::size_t capacity = 64;
  std::uint64_t lagged = 0;
  bool closed = false;
  std::shared_ptr<ChainWake> waiter;

  // The caller must hold `mutex`. The exchange clears the waiter, so one wait gets one signal, and
  // a call with nobody waiting does nothing.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->try_send(boost::system::error_code{});
  }
};

}  // namespace detail

namespace {

void write_text_member(codec::JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

// An absent value leaves the member out altogether; it is not written as null.
void write_optional_member(codec::JsonWriter& w, std::string_view key,
                           const std::optional<std::string>& value) {
  if (value) write_text_member(w, key, *value);
}

}  // namespace

// `data` must be a single line, because the "data: " prefix is written once. The 16 extra bytes
// are the fixed text: 7 for "event: ", 7 for the line break and "data: ", 2 for the ending.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

std::string_view event_name(const ChainApprovalEvent& event) {
  return std::holds_alternative<ChainResolved>(event) ? "chain.resolved" : "chain.pending";
}

// The "type" member comes from event_name(), so it matches the SSE name when the caller uses
// event_name() for that too.
Result<std::string> to_json(const ChainApprovalEvent& event) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  write_text_member(w, "type", event_name(event));
  if (const auto* p = std::get_if<chain_approval::PendingChainCall>(&event)) {
    write_text_member(w, "id", p->id);
    write_text_member(w, "srcAgent", p->src_agent);
    write_text_member(w, "srcTaskId", p->src_task_id);
    write_text_member(w, "dstPeer", p->dst_peer);
    write_text_member(w, "dstCap", p->dst_cap);
    write_text_member(w, "inputPreview", p->input_preview);
    // The array is written even when there are no alternates, as [].
    w.key("alternates");
    w.begin_array();
    for (const auto& alt : p->alternates) {
      w.begin_object();
      write_text_member(w, "peerId", alt.peer_id);
      write_text_member(w, "capId", alt.cap_id);
      w.key("similarity");
      w.number(alt.similarity);
      write_text_member(w, "short", alt.short_description);
      w.end_object();
    }
    w.end_array();
    w.key("receivedAt");
    w.number(p->received_at);
    write_optional_member(w, "sessionId", p->session_id);
  } else {
    const auto& r = std::get<ChainResolved>(event);
    write_text_member(w, "id", r.id);
    write_text_member(w, "decision", r.decision);
    write_optional_member(w, "peerId", r.peer_id);
    write_optional_member(w, "capId", r.cap_id);
  }
  w.end_object();
  return out;
}

Result<std::string> to_sse_event(std::string_view name, const ChainApprovalEvent& event) {
  auto data = to_json(event);
  if (!data) return data.error();
  return sse_event(name, *data);
}

Result<std::string> to_json(const GatewayStreamEvent& event) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GatewayTyping>) {
          write_text_member(w, "type", "typing");
        } else if constexpr (std::is_same_v<E, GatewayAgentPicked>) {
          write_text_member(w, "type", "agent_picked");
          write_text_member(w, "agent", e.agent);
          write_text_member(w, "peer_id", e.peer_id);
          w.key("similarity");
          w.number(e.similarity);
        } else if constexpr (std::is_same_v<E, GatewayChunk>) {
          write_text_member(w, "type", "chunk");
          write_text_member(w, "text", e.text);
        } else if constexpr (std::is_same_v<E, GatewayFinal>) {
          write_text_member(w, "type", "final");
          write_text_member(w, "text", e.text);
          write_text_member(w, "session_id", e.session_id);
          w.key("latency_ms");
          w.number(e.latency_ms);
        } else {
          // This branch is for GatewayError, the one alternative left. A new variant member
          // without its own branch would land here and be sent as an error if it has a `message`.
          write_text_member(w, "type", "error");
          write_text_member(w, "message", e.message);
        }
      },
      event);
  w.end_object();
  return out;
}

Result<std::string> to_sse_event(std::string_view name, const GatewayStreamEvent& event) {
  auto data = to_json(event);
  if (!data) return data.error();
  return sse_event(name, *data);
}

ChainEventReceiver::ChainEventReceiver(std::shared_ptr<detail::ChainSubscriberQueue> queue)
    : queue_(std::move(queue)) {}
ChainEventReceiver::~ChainEventReceiver() = default;
// A moved-from receiver has no queue: it may be destroyed or assigned to, but not read.
ChainEventReceiver::ChainEventReceiver(ChainEventReceiver&&) noexcept = default;
ChainEventReceiver& ChainEventReceiver::operator=(ChainEventReceiver&&) noexcept = default;

// No value means that nothing is queued right now; unlike next(), it does not tell whether the
// sender is gone.
std::optional<ChainApprovalEvent> ChainEventReceiver::try_next() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  ChainApprovalEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

// One call at a time per receiver: the queue has room for a single waiter, and a second call would
// replace the first one's.
boost::asio::awaitable<std::optional<ChainApprovalEvent>> ChainEventReceiver::next() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::ChainWake> wake;
    {
      std::lock_guard lock(queue_->mutex);
      // Events come before the `closed` check, so those sent before the sender went away are still
      // delivered.
      if (!queue_->events.empty()) {
        ChainApprovalEvent e = std::move(queue_->events.front());
        queue_->events.pop_front();
        co_return e;
      }
      if (queue_->closed) co_return std::nullopt;
      // The waiter is stored under the same lock that found the queue empty, so no event can slip
      // in unnoticed between the two. The channel's one slot keeps a signal that arrives before
      // async_receive starts.
      wake = std::make_shared<detail::ChainWake>(ex, 1);
      queue_->waiter = wake;
    }
    boost::system::error_code ec;
    // The lock is released by now, so the sender can push. The signal carries no event; the loop
    // looks at the queue again.
    co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

std::uint64_t ChainEventReceiver::lagged() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->lagged;
}

ChainEventSender::~ChainEventSender() {
  std::lock_guard lock(mutex_);
  for (auto& weak : receivers_) {
    if (auto q = weak.lock()) {
      std::lock_guard qlock(q->mutex);
      // Set before the wake, so that the woken receiver sees the end and does not wait again.
      q->closed = true;
      q->wake();
    }
  }
}

std::size_t ChainEventSender::send(const ChainApprovalEvent& event) {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  // Dropped receivers are removed from the list here, at the next send.
  std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
  for (auto& weak : receivers_) {
    auto q = weak.lock();
    if (!q) continue;
    ++live;
    std::lock_guard qlock(q->mutex);
    // A full queue loses its oldest event to make room. With capacity 64 and 64 waiting, the next
    // send drops the first, keeps 64 and raises `lagged` by one.
    if (q->events.size() >= q->capacity) {
      q->events.pop_front();
      ++q->lagged;
    }
    q->events.push_back(event);
    q->wake();
  }
  return live;
}

ChainEventReceiver ChainEventSender::subscribe() {
  auto q = std::make_shared<detail::ChainSubscriberQueue>();
  // Set before the queue joins the list, while no other thread can see it.
  q->capacity = capacity_;
  std::lock_guard lock(mutex_);
  receivers_.push_back(q);
  return ChainEventReceiver(std::move(q));
}

}  // namespace zelk::cli::api::events
