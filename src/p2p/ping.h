#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/host.h"

// Ping: 32 random bytes echoed back, to measure round trips and keep an eye on liveness.
namespace zelk::p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

struct Config {
  std::chrono::milliseconds interval{15'000};  // between two pings of one connection
  std::chrono::milliseconds timeout{20'000};   // a ping without an echo by then fails
  bool operator==(const Config&) const = default;
};

// Answers pings and pings every connection every interval, reporting PingResult events.
// Failures are reported, not acted on: closing connections is the host owner's decision.
class Behaviour {
 public:
  Behaviour(Host host, Config config);

 private:
  Host host_;
};

// One ping on a stream negotiated to kProtocolId; the stream can be reused for the next.
boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping_once(net::ByteStream& stream);

}  // namespace zelk::p2p::ping
