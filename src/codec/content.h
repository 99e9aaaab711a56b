#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/failure.h"

namespace zelk::codec {

// A decoded JSON, CBOR, TOML or YAML item held whole in memory before it is read into a typed
// value: maps keep their pairs in input order (duplicates included), integers keep their
// sign, floats their width. Internally tagged values are read from this once their tag is
// found; TOML and YAML documents are read from it whole.
struct Content {
  enum class Kind : std::uint8_t {
    boolean,
    u64,
    i64,
    f32,
    f64,
    string,
    bytes,
    none,  // CBOR null or undefined; in YAML an empty plain value
    unit,  // JSON null; in YAML a null word (~, null)
    seq,
    map
  };
  struct Entry;

  Kind kind = Kind::unit;
  bool b = false;
  // Of an unsigned integer read from CBOR: how many bytes its head's argument took (0 when
  // it sat in the initial byte, else 1, 2, 4 or 8); integers from JSON count as 8.
  std::uint8_t head_bytes = 8;
  bool is_in_place = false;  // a string or bytes item held in `in_place`, not in `owned`
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string owned;  // string, bytes: owned text (read it through text()); in YAML every scalar's
                      // text as written
  std::vector<Content> items;  // seq elements
  std::vector<Entry> pairs;    // map entries, in input order

  static Content boolean(bool v);
  static Content unsigned_int(std::uint64_t v);
  static Content signed_int(std::int64_t v);
  static Content float64(double v);
  static Content string(std::string v);
  static Content bytes(std::string v);
  static Content of(Kind k);

  // A string or bytes item read in place from the input buffer instead of owned in `owned`;
  // valid while that buffer is.
  std::string_view in_place;

  // The text of a string or bytes item, wherever it is held.
  std::string_view text() const { return is_in_place ? in_place : std::string_view(owned); }

  // How a failure names this item when it was not what the reader expected.
  Unexpected unexpected() const;
  // Whether an unsigned integer may name a member or a variant by its position: only one
  // written in the initial byte, with one byte or with eight bytes does (2- and 4-byte
  // integers are decoded as values of other widths, which no position reader takes).
  bool is_position() const { return kind == Kind::u64 && head_bytes != 2 && head_bytes != 4; }
};

// A TOML date-time in buffered content: a map whose only key is this text and whose value is
// the date-time as TOML writes it. Read as a struct it is a map without any member; the TOML
// writer turns it back into a date-time.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

struct Content::Entry {
  Content key;
  Content value;
};

inline Content Content::of(Kind k) {
  Content c;
  c.kind = k;
  return c;
}
inline Content Content::boolean(bool v) {
  Content c = of(Kind::boolean);
  c.b = v;
  return c;
}
inline Content Content::unsigned_int(std::uint64_t v) {
  Content c = of(Kind::u64);
  c.u = v;
  return c;
}
inline Content Content::signed_int(std::int64_t v) {
  Content c = of(Kind::i64);
  c.i = v;
  return c;
}
inline Content Content::float64(double v) {
  Content c = of(Kind::f64);
  c.f = v;
  return c;
}
inline Content Content::string(std::string v) {
  Content c = of(Kind::string);
  c.owned = std::move(v);
  return c;
}
inline Content Content::bytes(std::string v) {
  Content c = of(Kind::bytes);
  c.owned = std::move(v);
  return c;
}

}  // namespace zelk::codec
