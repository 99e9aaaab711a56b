#include "p2p/ping.h"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/random_pool.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"

namespace zelk::p2p::ping {

namespace asio = boost::asio;

namespace {

// Pings and echoes are read and written with the stream's own read and write, which take
// the whole payload almost always; read_exact and write_all (a coroutine each) only finish
// one that fell short. A write goes at once where the stream can take it so (write_now); a
// read never finds its bytes there before a round trip, so it waits in read_some.

asio::awaitable<void> echo(IncomingStream in) {
  net::ByteStream& stream = *in.stream;
  std::array<std::uint8_t, kPayloadSize> buf{};
  for (;;) {
    net::IoResult r = co_await stream.read_some(buf);
    if (detail::read_failed(r)) break;  // the pinger closed the stream (or it failed)
    if (r.bytes < buf.size()) {
      auto rest = co_await detail::read_exact(stream, std::span(buf).subspan(r.bytes));
      if (!rest) break;
    }
    net::IoResult w;
    if (std::optional<net::IoResult> now = stream.write_now(buf)) {
      w = *now;
    } else {
      w = co_await stream.write_some(buf);
    }
    if (w.ec || w.bytes == 0) break;
    if (w.bytes < buf.size()) {
      auto rest = co_await net::write_all(stream, std::span(buf).subspan(w.bytes));
      if (!rest) break;
    }
  }
  co_await stream.shutdown_write();
}

// Whether the connection closes within a short grace (at most `limit`).
asio::awaitable<bool> closes_soon(ConnectionHandle conn, asio::any_io_executor ex,
                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::chrono::milliseconds kClosingGrace{1000};
  if (conn.is_closed()) co_return true;
  asio::steady_timer grace(ex, std::min(limit, kClosingGrace));
  auto closed = conn.wait_closed();
  auto waited = grace.async_wait(detail::kAsTuple);
  auto first = co_await (std::move(closed) || std::move(waited));
  co_return first.index() == 0 || conn.is_closed();
}

// g++ 12 misreports the coroutine frame's own deallocation here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ping_connection(WeakHost weak, Config cfg, ConnectionHandle conn) {
  std::optional<NegotiatedStream> stream;
  for (;;) {
    auto host = weak.lock();
    if (!host || conn.is_closed()) co_return;
    Result<std::chrono::nanoseconds> rtt = Error("not run");
    if (!stream) {
      std::vector<std::string> protocols{std::string(kProtocolId)};
      auto s = co_await conn.open_stream(protocols, false);
      if (s) {
        stream = std::move(*s);
      } else {
        rtt = std::move(s).error();
      }
    }
    if (stream) {
      detail::Watchdog watchdog(host->executor(), cfg.timeout, *stream->stream);
      rtt = co_await ping_once(*stream->stream);
      if (!rtt) {
        const bool timed_out = watchdog.fired();
        if (timed_out) rtt = Error("ping timed out", Errc::timed_out);
        stream.reset();  // a new stream next time
        // A peer that hangs up ends its streams just before the connection goes: a ping cut
        // short that way is the connection closing, not a failure of the peer.
        if (!timed_out) {
          asio::any_io_executor ex = host->executor();
          const bool closing = co_await closes_soon(conn, ex, cfg.timeout);
          if (closing) co_return;
        }
      }
    }
    if (conn.is_closed()) co_return;
    {
      HostEvent ev = PingResult{conn.info().peer, conn.info().id, std::move(rtt)};
      co_await host->emit(std::move(ev));
    }
    asio::steady_timer next(host->executor(), cfg.interval);
    host.reset();
    co_await next.async_wait(detail::kAsTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<Result<std::chrono::nanoseconds>> ping_once(net::ByteStream& stream) {
  std::array<std::uint8_t, kPayloadSize> payload{};
  crypto::fill_random_pooled(payload);
  auto start = std::chrono::steady_clock::now();
  net::IoResult w;
  if (std::optional<net::IoResult> now = stream.write_now(payload)) {
    w = *now;
  } else {
    w = co_await stream.write_some(payload);
  }
  if (w.ec || w.bytes == 0) co_return net::write_failure(w).context("ping");
  if (w.bytes < payload.size()) {
    auto rest = co_await net::write_all(stream, std::span(payload).subspan(w.bytes));
    if (!rest) co_return std::move(rest).error().context("ping");
  }
  std::array<std::uint8_t, kPayloadSize> echoed{};
  net::IoResult r = co_await stream.read_some(echoed);
  if (detail::read_failed(r)) co_return detail::read_failure(r).context("ping");
  if (r.bytes < echoed.size()) {
    auto rest = co_await detail::read_exact(stream, std::span(echoed).subspan(r.bytes));
    if (!rest) co_return std::move(rest).error().context("ping");
  }
  if (echoed != payload) co_return Error("ping: echo does not match", Errc::invalid_data);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

Behaviour::Behaviour(Host host, Config config) : host_(std::move(host)) {
  WeakHost weak = host_.weak();
  host_.set_stream_handler(
      std::string(kProtocolId), [](IncomingStream in) { return echo(std::move(in)); }, false);
  host_.add_connection_hook([weak, config](ConnectionHandle conn) {
    return ping_connection(weak, config, std::move(conn));
  });
}

}  // namespace zelk::p2p::ping
