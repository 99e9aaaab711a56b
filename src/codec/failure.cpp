/*
 * Puts together the wording of decoding failures and throws them. The fail_ helpers build a
 * sentence, using Unexpected::describe for what was found and variant_list for the names allowed,
 * and pass it to fail, where the DecodeFailure is thrown. The text carries no position; a reader
 * such as JsonReader can add it while the exception unwinds.
 */
#include "codec/failure.h"

#include <cmath>

#include "codec/text_forms.h"

namespace zelk::codec {

// Reads only the field that kind selects; the others just hold their defaults. The flavor matters
// for two kinds: a unit is "null" except for cbor, and floats differ in how they are written.
std::string Unexpected::describe(Flavor flavor) const {
  switch (kind) {
    case Kind::boolean:
      return std::string("boolean `") + (b ? "true" : "false") + "`";
    case Kind::unsigned_int:
      return "integer `" + std::to_string(u) + "`";
    case Kind::signed_int:
      return "integer `" + std::to_string(i) + "`";
    case Kind::floating:
      // NaN and the infinities have no JSON text: "NaN", "inf", "-inf" (TOML and YAML have them).
      return "floating point `" +
             (flavor == Flavor::cbor || !std::isfinite(f) ? positional_float(f) : json_float(f)) +
             "`";
    case Kind::string:
      return "string " + debug_quoted(text);
    case Kind::bytes:
      return "byte array";
    case Kind::unit:
      return flavor == Flavor::cbor ? "unit value" : "null";
    case Kind::option:
      return "Option value";
    case Kind::seq:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::other:
      return text;
  }
  return text;
}

std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default:
      // Three or more names; the comma is written before each name except the first, so none
      // trails.
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
      }
      return out;
  }
}

// positioned stays false and path empty, which lets an enclosing reader append its position
// exactly once.
void fail(std::string message, Errc kind) {
  throw DecodeFailure{std::move(message), kind};
}

void fail_invalid_type(const Unexpected& found, std::string_view expected, Flavor flavor) {
  fail("invalid type: " + found.describe(flavor) + ", expected " + std::string(expected));
}

void fail_invalid_value(const Unexpected& found, std::string_view expected, Flavor flavor) {
  fail("invalid value: " + found.describe(flavor) + ", expected " + std::string(expected));
}

void fail_invalid_length(std::size_t len, std::string_view expected) {
  fail("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

void fail_missing_field(std::string_view name) {
  fail("missing field `" + std::string(name) + "`");
}

void fail_duplicate_field(std::string_view name) {
  fail("duplicate field `" + std::string(name) + "`");
}

void fail_unknown_variant(std::string_view tag, std::span<const std::string_view> variants) {
  // fail does not return, so the line after this runs only when there is at least one variant to
  // list.
  if (variants.empty()) fail("unknown variant `" + std::string(tag) + "`, there are no variants");
  fail("unknown variant `" + std::string(tag) + "`, expected " + variant_list(variants));
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

}  // namespace zelk::codec
