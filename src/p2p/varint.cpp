/*
 * Writes and reads unsigned numbers in groups of seven bits, lowest group first, with a byte's top
 * bit set while more follow: 300 becomes AC 02.
 */
#include "p2p/varint.h"

namespace zelk::p2p {

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

VarintStatus read_uvarint(std::span<const std::uint8_t> in, Uvarint& out) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxVarintBytes) return VarintStatus::invalid;
    std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return VarintStatus::invalid;  // trailing zero group: not minimal
      out = {value, i + 1};
      return VarintStatus::ok;
    }
  }
  // The input ran out with the continuation bit still set. After nine such bytes a tenth would be
  // refused anyway, so the answer is already invalid.
  return in.size() >= kMaxVarintBytes ? VarintStatus::invalid : VarintStatus::incomplete;
}

std::optional<Uvarint> decode_uvarint(std::span<const std::uint8_t> in) {
  Uvarint v;
  if (read_uvarint(in, v) != VarintStatus::ok) return std::nullopt;
  return v;
}

}  // namespace zelk::p2p
