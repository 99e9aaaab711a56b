#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// The Kademlia RPC message, one per length-prefixed frame.
namespace zelk::p2p::kad {

using Bytes = std::vector<std::uint8_t>;

enum class MessageType : std::uint8_t {
  put_value = 0,
  get_value = 1,
  add_provider = 2,
  get_providers = 3,
  find_node = 4,
  ping = 5,
};

struct WireRecord {
  Bytes key;
  Bytes value;
  std::string time_received;       // RFC 3339
  std::optional<Bytes> publisher;  // peer id bytes
  std::optional<std::uint32_t> ttl_secs;
  bool operator==(const WireRecord&) const = default;
};

struct WirePeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const WirePeer&) const = default;
};

struct KadMessage {
  MessageType type = MessageType::ping;
  Bytes key;
  std::optional<WireRecord> record;
  std::vector<WirePeer> closer_peers;
  std::vector<WirePeer> provider_peers;
  bool operator==(const KadMessage&) const = default;
};

Bytes encode(const KadMessage& m);
// Peers whose id does not parse, and addresses that do not, are skipped.
Result<KadMessage> decode(std::span<const std::uint8_t> bytes);

}  // namespace zelk::p2p::kad
