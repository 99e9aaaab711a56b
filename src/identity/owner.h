#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelk::p2p {
class PublicKey;
}

namespace zelk::identity::owner {

// Every owner key fingerprint starts with this kind marker.
inline constexpr std::string_view kFingerprintPrefix = "zelk1";

// The printable name of an Ed25519 public key: "zelk1" and the base58 (Bitcoin alphabet) of
// the first 20 bytes of its SHA-256 digest. Any 32 bytes have one; other lengths fail with
// "[owner] expected 32-byte Ed25519 pubkey, got N".
Result<std::string> fingerprint(std::span<const std::uint8_t> public_key);
std::string fingerprint(const p2p::PublicKey& key);

}  // namespace zelk::identity::owner
