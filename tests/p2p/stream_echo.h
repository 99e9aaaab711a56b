#pragma once

// An echo stream protocol and a client for it, used by the transport tests (relay circuits,
// WebSocket, hole punching) to prove that bytes go both ways intact.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/stream_io.h"
#include "p2p/host.h"

namespace zelk::p2p::test {

inline constexpr const char* kEchoStream = "/zelk/echo-stream/1.0.0";

// Echoes every byte until the other side closes, then closes.
inline boost::asio::awaitable<void> echo_back(IncomingStream in) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await in.stream->read_some(buf);
    if (r.ec || r.bytes == 0) break;
    auto w = co_await net::write_all(*in.stream, std::span(buf).first(r.bytes));
    if (!w) co_return;
  }
  co_await in.stream->shutdown_write();
}

inline void serve_echo(Host& host) {
  host.set_stream_handler(kEchoStream, [](IncomingStream in) { return echo_back(std::move(in)); });
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * seed + (i >> 10));
  return out;
}

// Sends `payload` on a stream and reads everything back until the echo side closes.
inline boost::asio::awaitable<Result<std::vector<std::uint8_t>>> echo_roundtrip(
    net::ByteStream& s, const std::vector<std::uint8_t>& payload) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writer = [&]() -> boost::asio::awaitable<Result<void>> {
    auto w = co_await net::write_all(s, payload);
    if (!w) co_return w;
    co_await s.shutdown_write();
    co_return ok();
  };
  auto write_task = writer();
  auto read_task = net::read_to_end(s, payload.size() + 1);
  auto [w, r] = co_await (std::move(write_task) && std::move(read_task));
  if (!w) co_return std::move(w).error();
  co_return r;
}

}  // namespace zelk::p2p::test
