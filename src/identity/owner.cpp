/*
 * Names an Ed25519 public key by a prefixed, base58-encoded part of its SHA-256 digest; the length
 * is checked, but not whether the bytes are a curve point.
 */
#include "identity/owner.h"

#include "core/crypto.h"
#include "p2p/base58.h"
#include "p2p/keys.h"

namespace zelk::identity::owner {

namespace {
constexpr std::size_t kDigestBytesKept = 20;
}

Result<std::string> fingerprint(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != p2p::PublicKey::kSize)
    return Error("[owner] expected " + std::to_string(p2p::PublicKey::kSize) +
                     "-byte Ed25519 pubkey, got " + std::to_string(public_key.size()),
                 Errc::invalid_data);
  const auto digest = crypto::sha256(public_key);
  return std::string(kFingerprintPrefix) +
         p2p::base58_encode(std::span(digest).first(kDigestBytesKept));
}

std::string fingerprint(const p2p::PublicKey& key) {
  // Dereferenced without a test: the length is the one possible failure.
  return *fingerprint(key.bytes());
}

}  // namespace zelk::identity::owner
