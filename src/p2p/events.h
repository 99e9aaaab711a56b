#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// What the host reports, one struct per kind, all carried by HostEvent.
namespace zelk::p2p {

using ConnectionId = std::uint64_t;

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Multiaddr remote_addr;
  Multiaddr local_addr;
  bool outbound = false;
};

struct NewListenAddr {
  Multiaddr addr;
};
struct ListenerClosed {
  Multiaddr addr;
  std::string cause;
};
struct ConnectionEstablished {
  ConnectionInfo connection;
  std::size_t num_established = 0;  // connections to this peer, this one included
};
struct ConnectionClosed {
  ConnectionInfo connection;
  std::size_t num_remaining = 0;
  std::string cause;  // empty for a clean close
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  Multiaddr addr;
  Error error;
};
struct IncomingConnectionError {
  Multiaddr remote_addr;
  Error error;
};

// What identify learnt about a peer (pushed updates carry only what changed).
struct IdentifyInfo {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};
struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection = 0;
  IdentifyInfo info;
  bool pushed = false;
};
struct IdentifyFailed {
  PeerId peer;
  ConnectionId connection = 0;
  Error error;
};

struct PingResult {
  PeerId peer;
  ConnectionId connection = 0;
  Result<std::chrono::nanoseconds> rtt = Error("not run");
};

// The one-shot answer to an inbound request: send once, or drop it to close the stream
// without an answer.
class ResponseSlot {
 public:
  struct State;
  ResponseSlot();
  explicit ResponseSlot(std::shared_ptr<State> state);
  ResponseSlot(ResponseSlot&&) noexcept;
  ResponseSlot& operator=(ResponseSlot&&) noexcept;
  ~ResponseSlot();

  // False when the exchange is already over (timed out, stream reset) or the slot was used.
  bool send(std::vector<std::uint8_t> response);
  bool is_open() const;

 private:
  std::shared_ptr<State> state_;
};

struct InboundRequest {
  std::string protocol;
  PeerId peer;
  ConnectionId connection = 0;
  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> request;
  ResponseSlot slot;
};
struct InboundRequestFailed {
  std::string protocol;
  PeerId peer;
  std::uint64_t request_id = 0;  // 0 when the request never decoded
  Error error;
};

// Circuit relay and hole punching, for diagnostics: what happened, as one line of text.
// (The reservations a node holds show as listen addresses: NewListenAddr, ListenerClosed.)
struct RelayServerEvent {
  PeerId peer;  // the peer that asked
  std::string what;
};
struct RelayClientEvent {
  PeerId relay;
  std::string what;
};
struct HolePunchEvent {
  PeerId peer;
  Result<ConnectionId> outcome = Error("not run");  // the direct connection
};

using HostEvent =
    std::variant<NewListenAddr, ListenerClosed, ConnectionEstablished, ConnectionClosed,
                 OutgoingConnectionError, IncomingConnectionError, IdentifyReceived, IdentifyFailed,
                 PingResult, InboundRequest, InboundRequestFailed,
                 // relay and hole punching
                 RelayServerEvent, RelayClientEvent, HolePunchEvent>;

}  // namespace zelk::p2p
