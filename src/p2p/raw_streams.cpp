/*
 * Turns a host's callback for incoming streams into a queue that a coroutine can read, and opens
 * outgoing streams by protocol name. accept() registers a handler that sends each stream into a
 * bounded channel, and Incoming::next() receives from it. The handler refers to the shared State
 * weakly while Incoming owns it, so destroying the Incoming closes the channel and removes the
 * handler.
 */
#include "p2p/raw_streams.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "p2p/detail/async.h"

namespace zelk::p2p::raw_streams {

namespace asio = boost::asio;

struct Incoming::State {
  State(Host h, std::string p, std::size_t capacity)
      : host(h.weak()), protocol(std::move(p)), channel(h.executor(), capacity) {}
  WeakHost host;
  std::string protocol;
  asio::experimental::channel<void(boost::system::error_code, IncomingStream)> channel;
};

namespace {
// Takes a stream without waiting. An empty channel does not run the callback and an error is
// ignored, so both give nullopt.
std::optional<IncomingStream> try_take(Incoming::State& st) {
  std::optional<IncomingStream> out;
  st.channel.try_receive([&](boost::system::error_code ec, IncomingStream in) {
    if (!ec) out = std::move(in);
  });
  return out;
}
}  // namespace

Incoming::Incoming(std::shared_ptr<State> state) : state_(std::move(state)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;

Incoming::~Incoming() {
  // A moved-from Incoming has no state and no handler to remove.
  if (!state_) return;
  state_->channel.close();
  if (auto host = state_->host.lock()) host->remove_stream_handler(state_->protocol);
}

asio::awaitable<Result<IncomingStream>> Incoming::next() {
  using namespace asio::experimental::awaitable_operators;
  // This copy keeps the channel alive if the Incoming is destroyed during the wait; the
  // destructor's close() then ends the receive with an error.
  auto st = state_;
  auto host = st->host.lock();
  if (!host || host->is_stopped()) co_return Error("host stopped", Errc::cancelled);
  // A stream that is already waiting is taken even when the host stops at the same time.
  if (auto ready = try_take(*st)) co_return std::move(*ready);
  auto outcome = co_await (st->channel.async_receive(detail::kAsTuple) || host->wait_stopped());
  if (outcome.index() == 1) co_return Error("host stopped", Errc::cancelled);
  auto [ec, in] = std::move(std::get<0>(outcome));
  if (ec) co_return Error("stream acceptor closed", Errc::cancelled);
  co_return std::move(in);
}

Result<Incoming> accept(Host& host, const std::string& protocol, std::size_t capacity) {
  auto known = host.protocols();
  if (std::find(known.begin(), known.end(), protocol) != known.end())
    return Error("streams of " + protocol + " are already accepted", Errc::already_exists);
  auto state = std::make_shared<Incoming::State>(host, protocol, capacity);
  std::weak_ptr<Incoming::State> weak = state;
  host.set_stream_handler(protocol, [weak](IncomingStream in) -> asio::awaitable<void> {
    auto st = weak.lock();
    if (!st || !st->channel.is_open()) co_return;
    // Waits for room; fails at once when the acceptor is dropped (the channel closes).
    co_await st->channel.async_send(boost::system::error_code{}, std::move(in), detail::kAsTuple);
  });
  return Incoming(std::move(state));
}

asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open(Host& host, PeerId peer,
                                                               std::string protocol) {
  // Views the by-value parameter, which lives in this coroutine's frame until open_stream() is
  // done.
  const std::span<const std::string> protocols(&protocol, 1);
  auto s = co_await host.open_stream(std::move(peer), protocols);
  if (!s) co_return std::move(s).error();
  co_return std::move(s->stream);
}

}  // namespace zelk::p2p::raw_streams
