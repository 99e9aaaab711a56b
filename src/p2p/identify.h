#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/events.h"
#include "p2p/host.h"

// Identify: peers tell each other their key, versions, listen addresses, the address they see
// us at, and the protocols they accept.
namespace zelk::p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t kMaxMessage = 64 * 1024;

struct Config {
  std::string protocol_version = "/ipfs/0.1.0";
  std::string agent_version = "zelk";
  std::chrono::milliseconds interval{300'000};  // re-identification of every connection
  std::chrono::milliseconds timeout{10'000};    // one exchange
  bool operator==(const Config&) const = default;
};

// The protobuf message (without its length prefix). Unknown fields, such as a signed peer
// record, are skipped; addresses that do not parse are dropped.
std::vector<std::uint8_t> encode(const IdentifyInfo& info);
Result<IdentifyInfo> decode(std::span<const std::uint8_t> bytes);

// Runs identify on a host: answers "/ipfs/id/1.0.0" and "/ipfs/id/push/1.0.0", identifies
// every new connection (and again every interval), reports IdentifyReceived / IdentifyFailed
// events and feeds the host's address book with the listen addresses peers announce.
class Behaviour {
 public:
  Behaviour(Host host, Config config);

  // Pushes our current information to every connected peer.
  boost::asio::awaitable<void> push();

 private:
  Host host_;
  Config config_;
};

// One identify exchange on a stream already negotiated to kProtocolId, as the asking side.
boost::asio::awaitable<Result<IdentifyInfo>> read_info(net::ByteStream& stream);

}  // namespace zelk::p2p::identify
