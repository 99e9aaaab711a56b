/*
 * Decides whether a stored entry has outlived its time-to-live and picks peer ids out of texts.
 * ParsedPeerIds::next hands each text to parse_peer_id_text, which decodes base58, reads the two
 * leading multihash varints with take_varint and leaves the final say to PeerId::from_bytes.
 */
#include "agent/filters.h"

#include <span>

#include "p2p/base58.h"

namespace zelk::agent::filters {

bool outlived(MonoInstant stored_at, MonoInstant sweep, Ttl ttl) {
  // This also keeps the age positive, as the unsigned casts below need.
  if (stored_at >= sweep) return false;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(sweep - stored_at).count();
  const auto secs = static_cast<std::uint64_t>(age / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(age % 1'000'000'000);
  // Compared by parts, since a large ttl.secs would overflow as nanoseconds. An age equal to the
  // time-to-live has not outlived it.
  return secs != ttl.secs ? secs > ttl.secs : nanos > ttl.nanos;
}

namespace {

constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kMaxDigest = 64;
constexpr std::uint64_t kMaxIdentityDigest = 42;

// An unsigned varint of at most 10 bytes, minimally encoded, taken off the front of `in`.
std::optional<std::uint64_t> take_varint(std::span<const std::uint8_t>& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // 0x80 0x01 reads as 128; 0x81 0x00 is refused, as 0x01 alone already says 1.
      if (i > 0 && b == 0) return std::nullopt;
      in = in.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<p2p::PeerId> parse_peer_id_text(std::string_view text) {
  auto bytes = p2p::base58_decode(text);
  if (!bytes) return std::nullopt;
  std::span<const std::uint8_t> rest(*bytes);
  auto code = take_varint(rest);
  if (!code) return std::nullopt;
  auto length = take_varint(rest);
  // `rest` now holds just the digest, and the exact match refuses both cut-off and trailing bytes.
  if (!length || *length > kMaxDigest || rest.size() != *length) return std::nullopt;
  if (*code != kSha256Code && !(*code == kIdentityCode && *length <= kMaxIdentityDigest))
    return std::nullopt;
  auto id = p2p::PeerId::from_bytes(*bytes);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<p2p::PeerId> ParsedPeerIds::next() {
  while (next_ < texts_.size()) {
    std::string text = std::move(texts_[next_++]);
    if (auto id = parse_peer_id_text(text)) return id;
  }
  return std::nullopt;
}

}  // namespace zelk::agent::filters
