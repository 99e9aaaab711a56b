/*
 * Fills 16 bytes from the random pool, then prints them as hyphenated hex. Both versions go
 * through one formatter, which stamps the version and variant bits last, so whatever the random
 * fill or the timestamp left in those bits is overwritten.
 */
#include "core/uuid.h"

#include <array>
#include <cstdint>

#include "core/random_pool.h"

namespace zelk::uuid {

namespace {

using Raw = std::array<std::uint8_t, 16>;

void format_into(Raw& raw, std::uint8_t version, std::span<char, 36> out) {
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | (version << 4));
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place into the 36 characters (no growth checks per character).
  char* at = out.data();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Four hyphens and two digits for each of 16 bytes make exactly 36 characters, so the writes
    // end at the span's end.
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kHex[raw[i] >> 4];
    *at++ = kHex[raw[i] & 0x0f];
  }
}

std::string format(Raw& raw, std::uint8_t version) {
  std::string out(36, '-');
  format_into(raw, version, std::span<char, 36>(out.data(), 36));
  return out;
}

}  // namespace

std::string v4() {
  Raw raw;
  crypto::fill_random_pooled(raw);
  return format(raw, 4);
}

void v4(std::span<char, 36> out) {
  Raw raw;
  crypto::fill_random_pooled(raw);
  format_into(raw, 4, out);
}

std::string v7() {
  return v7(now_utc());
}

std::string v7(DateTime at) {
  Raw raw;
  crypto::fill_random_pooled(raw);
  const auto ms = static_cast<std::uint64_t>(unix_millis(at));
  // The highest byte goes first, so that text order follows time order: 0x0123456789ab becomes 01
  // 23 45 67 89 ab. Bits above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  return format(raw, 7);
}

}  // namespace zelk::uuid
