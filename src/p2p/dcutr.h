#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/host.h"
#include "p2p/multiaddr.h"

// Direct connection upgrade through relay (hole punching): two peers joined by a relayed
// connection exchange their addresses over it, time a simultaneous TCP open from their
// listening ports, and carry on over the direct connection that comes out of it.
namespace zelk::p2p::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
inline constexpr std::size_t kMaxMessage = 4096;

struct HolePunch {
  enum class Type : std::uint32_t { connect = 100, sync = 300 };
  Type type = Type::connect;
  std::vector<Multiaddr> observed_addrs;
};

std::vector<std::uint8_t> encode(const HolePunch& m);
// Addresses that do not parse are dropped; a missing or unknown type is invalid_data.
Result<HolePunch> decode(std::span<const std::uint8_t> bytes);

struct Config {
  int attempts = 3;                           // by the side that starts, before giving up
  std::chrono::milliseconds timeout{10'000};  // one exchange, one direct dial
  // Addresses to offer besides the host's own TCP listen addresses (an address a NAT maps
  // us to, for instance).
  std::vector<Multiaddr> extra_addrs;
};

// Answers the protocol, and starts it on every relayed connection a peer opened to us (we
// are the peer behind the relay). Reports one HolePunchEvent per upgrade tried, with the
// direct connection's id on success.
class Behaviour {
 public:
  Behaviour(Host host, Config config = {});

 private:
  Host host_;
};

}  // namespace zelk::p2p::dcutr
