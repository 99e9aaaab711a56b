#include "p2p/request_response.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/error.hpp>

#include "net/deadline.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"

namespace zelk::p2p {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// What the slot and the exchange waiting on it share (on the host's executor): the response
// once sent, and whether the slot is still to be used. The exchange waits on `ready`, which
// the slot wakes when it sends or goes unanswered.
struct ResponseSlot::State {
  explicit State(const asio::any_io_executor& ex) : ready(ex) {}
  std::optional<Bytes> response;
  detail::Notifier ready;
  bool open = true;     // neither sent nor dropped yet
  bool closed = false;  // the exchange ended; nobody waits any more
  // The slot went without an answer.
  void drop() {
    if (!open) return;
    open = false;
    ready.notify();
  }
};

ResponseSlot::ResponseSlot() = default;
ResponseSlot::ResponseSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
ResponseSlot::ResponseSlot(ResponseSlot&&) noexcept = default;
ResponseSlot& ResponseSlot::operator=(ResponseSlot&& o) noexcept {
  if (state_ && !state_->closed) state_->drop();
  state_ = std::move(o.state_);
  return *this;
}
ResponseSlot::~ResponseSlot() {
  // Dropping the slot unanswered lets the responder close the stream without a response.
  if (state_) state_->drop();
}

bool ResponseSlot::send(std::vector<std::uint8_t> response) {
  if (!is_open()) return false;
  state_->response = std::move(response);
  state_->open = false;
  state_->ready.notify();
  return true;
}

bool ResponseSlot::is_open() const {
  return state_ && !state_->closed && state_->open;
}

namespace request_response {

struct Behaviour::State {
  State(Host h, Config c)
      : host(h.weak()), executor(h.executor()), config(std::move(c)), slot_freed(executor) {}
  WeakHost host;
  asio::any_io_executor executor;
  Config config;
  std::unordered_map<ConnectionId, std::size_t> inbound_active;
  std::unordered_map<PeerId, std::size_t> outbound_active;
  detail::Notifier slot_freed;
  std::uint64_t next_request_id = 1;
  RequestSink sink;  // none: requests go up as host events
};

namespace {

// Counts an exchange in a per-key table for as long as it lives. It holds the table's entry
// (whose address a rehash keeps), not a copy of the key.
template <class Key>
class ActiveGuard {
 public:
  ActiveGuard(std::unordered_map<Key, std::size_t>& table, const Key& key,
              detail::Notifier* freed = nullptr)
      : table_(table), entry_(&*table.try_emplace(key).first), freed_(freed) {
    ++entry_->second;
  }
  ~ActiveGuard() {
    if (--entry_->second == 0) table_.erase(table_.find(entry_->first));
    if (freed_) freed_->notify();
  }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::unordered_map<Key, std::size_t>& table_;
  std::pair<const Key, std::size_t>* entry_;
  detail::Notifier* freed_;
};

// The hand-ups that may wait, each a coroutine of its own that the exchange's deadline cuts:
// the request as a host event, and a sink's own wait. True once the request is handed up.
asio::awaitable<bool> hand_up(Host host, InboundRequest request) {
  HostEvent event = std::move(request);
  auto emitting = host.emit(std::move(event));
  co_await std::move(emitting);
  co_return true;
}
asio::awaitable<bool> taken(asio::awaitable<void> taking) {
  co_await std::move(taking);
  co_return true;
}

// Reports an exchange that failed as a host event. A coroutine of its own, so that the event
// (the host's largest type) takes room only when something failed, not in every exchange's
// frame.
asio::awaitable<void> report_failure(Host host, InboundRequestFailed failed) {
  HostEvent ev = std::move(failed);
  co_await host.emit(std::move(ev));
}

// How the wait for the response ended.
enum class Ended { answered, timed_out, host_stopped };

// Hands the request up and waits for the response to it (a request read whole), under the
// exchange's deadline, and writes it. The failure to report, if any (empty message: none).
//
// The wait is on the slot itself: sending or dropping the slot wakes it, and so do the
// deadline (which also resets the stream) and the host's stop. Only a hand-up that has to
// wait (the host's event channel, or a sink that could not take the request at once) runs
// as a coroutine of its own under the deadline, which cuts it.
asio::awaitable<Error> answer(std::shared_ptr<Behaviour::State> st, Host host,
                              net::ByteStream& stream, const PeerId& peer, ConnectionId connection,
                              std::uint64_t id, Bytes request, net::Deadline& deadline) {
  auto slot_state = std::make_shared<ResponseSlot::State>(st->executor);
  ResponseSlot::State& slot = *slot_state;
  net::ByteStream* const target = &stream;
  deadline.on_expiry([target, &slot] {
    target->reset();
    slot.ready.notify();
  });
  std::shared_ptr<void> stop_hook;  // dropped before the deadline it points at
  if (host.is_stopped())
    deadline.stop();
  else
    stop_hook = host.on_stopped([&deadline, &slot] {
      deadline.stop();
      slot.ready.notify();
    });
  std::exception_ptr thrown;
  try {
    if (deadline.cut() == net::Cut::none) {
      InboundRequest in{st->config.protocol,     peer, connection, id, std::move(request),
                        ResponseSlot(slot_state)};
      std::optional<asio::awaitable<bool>> waiting;
      if (!st->sink) {
        waiting.emplace(hand_up(host, std::move(in)));
      } else if (auto taking = st->sink(std::move(in))) {
        waiting.emplace(taken(std::move(*taking)));
      }
      if (waiting) {
        auto bounded = deadline.run(std::move(*waiting));
        (void)co_await std::move(bounded);
      }
    }
    while (!slot.response && slot.open && deadline.cut() == net::Cut::none) {
      auto woken = slot.ready.wait();
      if (!co_await std::move(woken)) break;  // this exchange was cancelled
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  stop_hook.reset();
  // The slot is about to go: the deadline keeps only the stream to reset.
  deadline.on_expiry([target] { target->reset(); });
  // A response that came before the interruption still counts.
  const net::Cut cut = deadline.cut();
  const Ended ended = slot.response               ? Ended::answered
                      : cut == net::Cut::deadline ? Ended::timed_out
                      : cut == net::Cut::stopped  ? Ended::host_stopped
                                                  : Ended::answered;
  if (thrown && ended == Ended::answered) std::rethrow_exception(thrown);
  slot.closed = true;
  if (ended != Ended::answered)
    co_return ended == Ended::timed_out ? Error("request timed out", Errc::timed_out)
                                        : Error("host stopped", Errc::cancelled);
  Error failure;
  if (slot.response) {
    Bytes response = std::move(*slot.response);
    auto writing = net::write_all(stream, response);
    auto w = co_await std::move(writing);
    if (!w) failure = std::move(w).error().context("write response");
  } else {
    failure = Error("response dropped", Errc::cancelled);  // close without an answer
  }
  co_await stream.shutdown_write();
  co_return failure;
}

// One inbound exchange. Its frame holds only what lives across the whole exchange; the wait
// for the response and the failure reports are coroutines of their own.
asio::awaitable<void> serve(std::shared_ptr<Behaviour::State> st,
                            std::unique_ptr<net::ByteStream> stream, PeerId peer,
                            ConnectionId connection) {
  auto host = st->host.lock();
  if (!host) co_return;
  const Config& cfg = st->config;
  if (st->inbound_active[connection] >= cfg.max_concurrent_streams) {
    if (st->inbound_active[connection] == 0) st->inbound_active.erase(connection);
    stream->reset();
    auto reporting = report_failure(
        *host, InboundRequestFailed{cfg.protocol, std::move(peer), 0,
                                    Error("too many concurrent requests", Errc::limit_exceeded)});
    co_await std::move(reporting);
    co_return;
  }
  ActiveGuard<ConnectionId> active(st->inbound_active, connection);
  // One deadline for the whole exchange: when it passes the stream is reset (which ends a
  // read or write under way) and the wait for the response ends. The host's stop ends the
  // wait too.
  net::Deadline deadline(st->executor, cfg.timeout);
  deadline.on_expiry([target = stream.get()] { target->reset(); });
  auto reading = net::read_to_end(*stream, cfg.request_limit);
  auto request = co_await std::move(reading);
  if (!request) {
    Error e = deadline.cut() == net::Cut::deadline ? Error("request timed out", Errc::timed_out)
                                                   : std::move(request).error();
    auto reporting =
        report_failure(*host, InboundRequestFailed{cfg.protocol, std::move(peer), 0, std::move(e)});
    co_await std::move(reporting);
    co_return;
  }
  const std::uint64_t id = st->next_request_id++;
  auto answering = answer(st, *host, *stream, peer, connection, id, std::move(*request), deadline);
  Error failure = co_await std::move(answering);
  if (!failure.message().empty()) {
    auto reporting = report_failure(
        *host, InboundRequestFailed{cfg.protocol, std::move(peer), id, std::move(failure)});
    co_await std::move(reporting);
  }
}

asio::awaitable<void> nothing_to_serve() {
  co_return;
}

// Waits for a free slot toward the peer, then runs the exchange: opens a stream, writes the
// request and half-closes, reads the response to its end. One coroutine for both.
asio::awaitable<Result<Bytes>> request_with_slot(std::shared_ptr<Behaviour::State> st, Host host,
                                                 PeerId peer, Bytes request) {
  for (;;) {
    auto it = st->outbound_active.find(peer);
    if (it == st->outbound_active.end() || it->second < st->config.max_concurrent_streams) break;
    bool notified = co_await st->slot_freed.wait();
    if (!notified) co_return Error("request cancelled", Errc::cancelled);
  }
  ActiveGuard<PeerId> active(st->outbound_active, peer, &st->slot_freed);
  const Config& cfg = st->config;
  const std::span<const std::string> protocols(&cfg.protocol, 1);
  auto opening = host.open_stream(std::move(peer), protocols);
  auto s = co_await std::move(opening);
  if (!s) co_return std::move(s).error();
  auto w = co_await net::write_all(*s->stream, request);
  if (!w) co_return std::move(w).error().context("write request");
  auto ec = co_await s->stream->shutdown_write();
  if (ec) co_return detail::io_failure(ec, "close request");
  auto reading = net::read_to_end(*s->stream, cfg.response_limit);
  auto response = co_await std::move(reading);
  if (!response) co_return std::move(response).error().context("read response");
  co_return std::move(*response);
}

}  // namespace

namespace {
// The outcome of one outbound request under its deadline: an answer that came as the time
// passed still counts.
Result<Bytes> outbound_outcome(const Behaviour::State& st, net::Bounded<Result<Bytes>> r) {
  const bool answered = r.value && r.value->has_value();
  if (!answered && (r.cut == net::Cut::deadline || !r.value))
    return Error(st.config.protocol + ": request timed out", Errc::timed_out);
  if (!answered) return std::move(*r.value).error().context(st.config.protocol);
  return std::move(**r.value);
}
}  // namespace

Behaviour::Behaviour(Host host, Config config)
    : state_(std::make_shared<State>(host, std::move(config))) {
  if (state_->config.inbound) {
    std::weak_ptr<State> weak = state_;
    // Not a coroutine itself: the exchange's own coroutine is the stream's handler.
    host.set_stream_handler(state_->config.protocol,
                            [weak](IncomingStream in) -> asio::awaitable<void> {
                              auto st = weak.lock();
                              if (!st) return nothing_to_serve();
                              return serve(std::move(st), std::move(in.stream),
                                           std::move(in.connection.peer), in.connection.id);
                            });
  }
}

Behaviour::~Behaviour() {
  if (auto host = state_->host.lock(); host && state_->config.inbound)
    host->remove_stream_handler(state_->config.protocol);
}

const Config& Behaviour::config() const {
  return state_->config;
}

void Behaviour::set_request_sink(RequestSink sink) {
  state_->sink = std::move(sink);
}

asio::awaitable<Result<Bytes>> Behaviour::send_request(PeerId peer, Bytes request) {
  auto st = state_;
  auto host = st->host.lock();
  if (!host) co_return Error("host is gone", Errc::cancelled);
  // The deadline cancels the exchange (which then ends with whatever failure) and makes its
  // outcome a timeout.
  net::Deadline deadline(st->executor, st->config.timeout);
  auto exchange = deadline.run(request_with_slot(st, *host, std::move(peer), std::move(request)));
  net::Bounded<Result<Bytes>> r = co_await std::move(exchange);
  co_return outbound_outcome(*st, std::move(r));
}

void Behaviour::start_request(PeerId peer, Bytes request, std::function<void(Result<Bytes>)> done) {
  auto st = state_;
  auto host = st->host.lock();
  if (!host) {
    done(Error("host is gone", Errc::cancelled));
    return;
  }
  auto exchange = request_with_slot(st, *host, std::move(peer), std::move(request));
  net::Deadline::spawn(st->executor, st->config.timeout, std::move(exchange),
                       [st, done = std::move(done)](net::Bounded<Result<Bytes>> r) {
                         done(outbound_outcome(*st, std::move(r)));
                       });
}

}  // namespace request_response
}  // namespace zelk::p2p
