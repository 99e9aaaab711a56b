#pragma once

// Builds CBOR items by hand for reader tests (keys in any order, odd forms), and shows bytes
// as hex for layout checks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cbor.h"
#include "core/encoding.h"

namespace zelk::protocol::testing {

struct CborBuilder {
  std::vector<std::uint8_t> bytes;
  codec::CborWriter w{bytes};

  CborBuilder& map(std::size_t n) {
    w.map_head(n);
    return *this;
  }
  CborBuilder& array(std::size_t n) {
    w.array_head(n);
    return *this;
  }
  CborBuilder& text(std::string_view s) {
    w.text(s);
    return *this;
  }
  CborBuilder& bytes_item(std::string_view s) {
    w.head(2, s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  CborBuilder& uint(std::uint64_t v) {
    w.number(v);
    return *this;
  }
  CborBuilder& neg(std::int64_t v) {
    w.number(v);
    return *this;
  }
  CborBuilder& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  CborBuilder& raw(std::span<const std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // A text key followed by a text value.
  CborBuilder& kv(std::string_view k, std::string_view v) { return text(k).text(v); }
};

inline std::string hex(std::span<const std::uint8_t> b) {
  return hex_encode(b);
}
// Hex of the CBOR text string item holding s.
inline std::string text_hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  codec::CborWriter(out).text(s);
  return hex_encode(out);
}

}  // namespace zelk::protocol::testing
