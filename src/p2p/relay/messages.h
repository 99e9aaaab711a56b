#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// Circuit relay v2 messages: the hop protocol (client to relay) and the stop protocol (relay
// to the peer a circuit ends at), and the signed reservation voucher.
namespace zelk::p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kMaxMessage = 4096;

enum class Status : std::uint32_t {
  unused = 0,
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};

// "RESERVATION_REFUSED", ...; the number for codes this side does not know.
std::string status_name(Status s);

struct Limit {
  std::uint32_t duration_secs = 0;  // 0: no limit
  std::uint64_t data_bytes = 0;     // per direction; 0: no limit
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  std::uint64_t expire = 0;  // UNIX seconds, UTC
  std::vector<Multiaddr> addrs;
  std::vector<std::uint8_t> voucher;  // a signed envelope, empty when the relay sent none
};

struct HopMessage {
  enum class Type : std::uint32_t { reserve = 0, connect = 1, status = 2 };
  Type type = Type::reserve;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

struct StopMessage {
  enum class Type : std::uint32_t { connect = 0, status = 1 };
  Type type = Type::connect;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

std::vector<std::uint8_t> encode(const HopMessage& m);
std::vector<std::uint8_t> encode(const StopMessage& m);
// Errc::invalid_data for a malformed message, a missing type or an unknown type; addresses
// that do not parse are dropped.
Result<HopMessage> decode_hop(std::span<const std::uint8_t> bytes);
Result<StopMessage> decode_stop(std::span<const std::uint8_t> bytes);

// The reservation voucher: an envelope signed by the relay, saying that it serves `peer`
// until `expiration`.
struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;
};
std::vector<std::uint8_t> sign_voucher(const Keypair& relay_key, const Voucher& v);
// Checks the envelope's domain, payload type and signature, and that the signer is the relay
// the voucher names.
Result<Voucher> open_voucher(std::span<const std::uint8_t> envelope);

}  // namespace zelk::p2p::relay
