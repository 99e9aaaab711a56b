#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"

namespace zelk::p2p {

class PeerId;

// An Ed25519 public key: the identity of a peer.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  static Result<PublicKey> from_bytes(std::span<const std::uint8_t> raw);
  // The standard protobuf encoding ({Type = Ed25519 (1), Data = 32 bytes}); other key types
  // are refused with Errc::unsupported.
  static Result<PublicKey> decode_protobuf(std::span<const std::uint8_t> encoded);

  const std::array<std::uint8_t, kSize>& bytes() const { return raw_; }
  std::vector<std::uint8_t> encode_protobuf() const;
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  PeerId to_peer_id() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<std::uint8_t, kSize> raw_{};
};

// An Ed25519 key pair (secret seed and public half). Copies share the loaded key; the secret
// is wiped from memory when the last copy goes.
class Keypair {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // A new key pair from the operating system's random source.
  static Keypair generate();
  static Result<Keypair> from_seed(std::span<const std::uint8_t> seed);
  // The standard protobuf private-key encoding (Data = 32-byte seed followed by the 32-byte
  // public key, or the seed alone).
  static Result<Keypair> decode_protobuf_private(std::span<const std::uint8_t> encoded);

  const PublicKey& public_key() const;
  PeerId peer_id() const;
  std::array<std::uint8_t, kSignatureSize> sign(std::span<const std::uint8_t> message) const;
  std::vector<std::uint8_t> encode_protobuf_private() const;
  // The 32-byte secret seed; handle with care.
  std::array<std::uint8_t, kSeedSize> seed() const;

 private:
  Keypair() = default;
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace zelk::p2p
