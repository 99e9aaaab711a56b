/*
 * Builds peer ids from public keys, raw bytes or base58 text, and turns them back into text or a
 * key. An id holds the whole multihash (code, length, digest), so equality, text and hash all work
 * on the same bytes. Text is decoded and then goes through the same checks as raw bytes.
 */
#include "p2p/peer_id.h"

#include "p2p/base58.h"
#include "p2p/keys.h"
#include "p2p/varint.h"

namespace zelk::p2p {

namespace {
constexpr std::uint64_t kIdentityHash = 0x00;
constexpr std::uint64_t kSha256Hash = 0x12;
constexpr std::size_t kMaxInlineKeyLength = 42;
}  // namespace

// The length prefix counts the encoded key only: a 36-byte encoding gives 0x00, 0x24 and then the
// key, 38 bytes in all.
PeerId PeerId::from_public_key(const PublicKey& key) {
  std::vector<std::uint8_t> encoded = key.encode_protobuf();
  PeerId id;
  append_uvarint(id.multihash_, kIdentityHash);
  append_uvarint(id.multihash_, encoded.size());
  id.multihash_.insert(id.multihash_.end(), encoded.begin(), encoded.end());
  return id;
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto code = decode_uvarint(multihash);
  if (!code) return Error("peer id: bad multihash code", Errc::invalid_data);
  auto rest = multihash.subspan(code->size);
  auto len = decode_uvarint(rest);
  if (!len) return Error("peer id: bad multihash length", Errc::invalid_data);
  rest = rest.subspan(len->size);
  // Equality rejects trailing bytes as well as a cut-off digest.
  if (len->value != rest.size())
    return Error("peer id: multihash length does not match its digest", Errc::invalid_data);
  if (code->value == kIdentityHash) {
    // Only the length is checked here; whether the bytes decode as a key shows later, in
    // public_key().
    if (len->value > kMaxInlineKeyLength)
      return Error("peer id: inlined key longer than 42 bytes", Errc::invalid_data);
  } else if (code->value == kSha256Hash) {
    if (len->value != 32)
      return Error("peer id: sha2-256 digest must be 32 bytes", Errc::invalid_data);
  } else {
    return Error("peer id: unsupported multihash code " + std::to_string(code->value),
                 Errc::unsupported);
  }
  PeerId id;
  id.multihash_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  auto bytes = base58_decode(text);
  if (!bytes || bytes->empty())
    return Error("invalid peer id \"" + std::string(text) + "\": not base58btc",
                 Errc::invalid_data);
  auto id = from_bytes(*bytes);
  if (!id) return std::move(id).error().context("invalid peer id \"" + std::string(text) + "\"");
  return id;
}

std::string PeerId::to_string() const {
  return base58_encode(multihash_);
}

std::optional<PublicKey> PeerId::public_key() const {
  // Code 0 takes one varint byte, so the length starts at index 1. An empty id or a SHA-256 one
  // yields no key, since a digest cannot be reversed.
  if (multihash_.size() < 2 || multihash_[0] != kIdentityHash) return std::nullopt;
  auto len = decode_uvarint(std::span(multihash_).subspan(1));
  if (!len) return std::nullopt;
  auto key = PublicKey::decode_protobuf(std::span(multihash_).subspan(1 + len->size));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace zelk::p2p

std::size_t std::hash<zelk::p2p::PeerId>::operator()(const zelk::p2p::PeerId& id) const noexcept {
  // The last bytes of a multihash are key or digest bytes: well mixed already.
  std::size_t h = 0;
  const auto& b = id.bytes();
  std::size_t n = std::min<std::size_t>(b.size(), sizeof(h));
  // The final byte lands highest in h; an id shorter than h uses all its bytes, and an empty one
  // hashes to 0.
  for (std::size_t i = 0; i < n; ++i) h = (h << 8) | b[b.size() - 1 - i];
  return h;
}
