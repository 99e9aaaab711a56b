#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::p2p {

// Unsigned LEB128 varints as the peer-to-peer protocols use them: at most 9 bytes (63 bits),
// minimal encoding required when reading.
inline constexpr std::size_t kMaxVarintBytes = 9;

// Appends the varint encoding of value to out.
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);

// A decoded varint and how many input bytes it took.
struct Uvarint {
  std::uint64_t value = 0;
  std::size_t size = 0;
};

enum class VarintStatus { ok, incomplete, invalid };

// Decodes a varint from the start of in. incomplete: in ends inside the varint; invalid: more
// than 9 bytes or a non-minimal encoding.
VarintStatus read_uvarint(std::span<const std::uint8_t> in, Uvarint& out);

// The same, for callers that treat an incomplete varint as invalid.
std::optional<Uvarint> decode_uvarint(std::span<const std::uint8_t> in);

}  // namespace zelk::p2p
