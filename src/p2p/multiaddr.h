#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/peer_id.h"

namespace zelk::p2p {

// Multiaddr protocol codes (the multicodec table) of the protocols this stack understands.
enum class Protocol : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  dccp = 33,
  ip6 = 41,
  ip6zone = 42,
  ipcidr = 43,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  sctp = 132,
  udp = 273,
  p2p_circuit = 290,
  p2p = 421,
  tls = 448,
  sni = 449,
  noise = 454,
  quic = 460,
  quic_v1 = 461,
  webtransport = 465,
  http = 480,
  https = 443,
  ws = 477,
  wss = 478,
  webrtc_direct = 280,
  webrtc = 281,
};

// The text name of a protocol ("ip4", "p2p-circuit").
std::string_view protocol_name(Protocol p);

// One component: a protocol and its value in binary form (empty for protocols without one).
struct MultiaddrComponent {
  Protocol protocol;
  std::vector<std::uint8_t> value;

  // The value in text form ("127.0.0.1", "4001", a peer id); empty when there is none.
  std::string value_text() const;
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

// A self-describing network address ("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW...").
class Multiaddr {
 public:
  Multiaddr() = default;

  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const;
  bool empty() const { return !components_ || components_->empty(); }
  bool has(Protocol p) const;

  // Appends a component; `value` must be the binary form (checked only for /p2p).
  Multiaddr& push(Protocol p, std::vector<std::uint8_t> value = {});
  Multiaddr& push_p2p(const PeerId& id);
  // The peer id of the last /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // A copy without a trailing /p2p component.
  Multiaddr without_peer_id() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) {
    return a.components_ == b.components_ || a.components() == b.components();
  }

 private:
  // The components, never changed once shared: a copy of an address (each connection's info
  // goes with every stream it carries) shares them instead of copying each value.
  std::vector<MultiaddrComponent>& edit();

  std::shared_ptr<std::vector<MultiaddrComponent>> components_;
};

// "/ip4/<a>/tcp/<port>" or "/ip6/<a>/tcp/<port>" from an address text and port.
Multiaddr tcp_multiaddr(std::string_view ip, std::uint16_t port);

}  // namespace zelk::p2p
