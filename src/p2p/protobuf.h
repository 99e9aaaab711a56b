#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelk::p2p {

// A small protocol-buffers wire reader and writer for the handful of fixed messages the
// peer-to-peer protocols carry (keys, handshake payloads, identify). Fields are written in
// the order the caller writes them, which keeps encodings deterministic.
class ProtoWriter {
 public:
  void varint(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, std::span<const std::uint8_t> value);
  void string(std::uint32_t field, std::string_view value);

  const std::vector<std::uint8_t>& data() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  void tag(std::uint32_t field, std::uint32_t wire_type);
  std::vector<std::uint8_t> buf_;
};

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length = 2, fixed32 = 5 };

// One field as read: number, wire type and its value (varint or fixed value in `number_value`,
// length-delimited bytes in `bytes`, pointing into the input).
struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t number_value = 0;
  std::span<const std::uint8_t> bytes;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Reads fields one by one; unknown fields are the caller's to skip (just ignore them).
class ProtoReader {
 public:
  explicit ProtoReader(std::span<const std::uint8_t> in) : in_(in) {}

  // Next field: true and `out` filled, false at the clean end of input, or an invalid_data
  // Error for a malformed field (bad tag, truncated value, group wire types).
  Result<bool> next(ProtoField& out);

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace zelk::p2p
