#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelk::p2p {

class PublicKey;

// A peer id: the multihash of a peer's protobuf-encoded public key. Ed25519 keys are short
// enough to be inlined with the identity hash, so their ids start "12D3KooW" in base58btc.
class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // Multihash bytes: identity (0x00, at most 42 bytes of key) or sha2-256 (0x12, 32 bytes).
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // The base58btc text form.
  static Result<PeerId> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return multihash_; }
  std::string to_string() const;
  // The public key inlined in an identity multihash, when there is one.
  std::optional<PublicKey> public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  std::vector<std::uint8_t> multihash_;
};

}  // namespace zelk::p2p

template <>
struct std::hash<zelk::p2p::PeerId> {
  std::size_t operator()(const zelk::p2p::PeerId& id) const noexcept;
};
