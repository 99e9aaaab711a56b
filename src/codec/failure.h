#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Decoding failures: the texts that name what was found and what was expected.
namespace zelk::codec {

// Which reader a failure comes from; text readers and binary readers describe what they
// found slightly differently (a null, a float). json_value: reading out of a parsed value;
// toml and yaml: reading a document that was buffered whole (their failures name the path
// of the value, and the document's own rules differ in places, see codec/document.h).
enum class Flavor : std::uint8_t { json, json_value, cbor, toml, yaml };

// What a reader found where it expected something else.
struct Unexpected {
  enum class Kind : std::uint8_t {
    boolean,
    unsigned_int,
    signed_int,
    floating,
    string,
    bytes,
    unit,
    option,
    seq,
    map,
    other
  };
  Kind kind = Kind::other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // the string found, or the whole description for Kind::other

  static Unexpected boolean(bool v) { return {Kind::boolean, v}; }
  static Unexpected unsigned_int(std::uint64_t v) { return {Kind::unsigned_int, false, v}; }
  static Unexpected signed_int(std::int64_t v) { return {Kind::signed_int, false, 0, v}; }
  static Unexpected floating(double v) { return {Kind::floating, false, 0, 0, v}; }
  static Unexpected string(std::string_view s) {
    return {Kind::string, false, 0, 0, 0, std::string(s)};
  }
  static Unexpected of(Kind k) { return {k}; }
  static Unexpected other(std::string text) {
    return {Kind::other, false, 0, 0, 0, std::move(text)};
  }

  // "integer `5`", "string \"x\"", "floating point `1.5`", "null", "Option value", "map", ...
  std::string describe(Flavor flavor) const;
};

// One step of the way from a document's root to a value: a map entry (its position among
// the map's entries and its key) or a sequence element.
struct PathStep {
  std::size_t index = 0;
  std::string key;
  bool is_key = false;
};

// The failure a decoder raises. Inside the codec it travels as an exception so that deeply
// nested readers stay simple; every entry point turns it into a zelk::Error.
struct DecodeFailure {
  std::string message;
  Errc kind = Errc::other;
  bool positioned = false;  // the text reader has appended " at line L column C"
  // Readers of whole documents (TOML, YAML) note the way to the failing value, outermost
  // first, while the failure unwinds.
  std::vector<PathStep> path;
};

// "a", "`a` or `b`", "one of `a`, `b`, `c`": how a list of variant names is shown.
std::string variant_list(std::span<const std::string_view> names);

[[noreturn]] void fail(std::string message, Errc kind = Errc::other);
[[noreturn]] void fail_invalid_type(const Unexpected& found, std::string_view expected,
                                    Flavor flavor);
[[noreturn]] void fail_invalid_value(const Unexpected& found, std::string_view expected,
                                     Flavor flavor);
[[noreturn]] void fail_invalid_length(std::size_t len, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view name);
[[noreturn]] void fail_duplicate_field(std::string_view name);
[[noreturn]] void fail_unknown_variant(std::string_view tag,
                                       std::span<const std::string_view> variants);

// "1 element in sequence", "3 elements in sequence".
std::string elements_in_sequence(std::size_t n);
// "struct X with 1 element", "struct variant E::V with 11 elements".
std::string with_elements(std::string_view expecting, std::size_t n);

}  // namespace zelk::codec
