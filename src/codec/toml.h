#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "codec/document.h"
#include "core/result.h"

// TOML documents of the program's declared types (capability manifests): read through
// buffered content by the types' one declaration, and written in the program's own layout.
//
// Reading follows the TOML reader's rules on top of the codec's: tables in document order,
// a struct also given as an array of its members (elements beyond the last member ignored),
// an enum word also as a table whose only key is the word and whose value is empty, and a
// date-time held as a map that no struct member matches. A failure names the path of the
// value and where it sits: "TOML parse error at line 3, column 11: meta.version: invalid
// type: integer `1`, expected a string".
//
// Writing lays a document out as the program's manifests are written: one header per table
// ("[meta]", "[auth.source]", "[[workflow.nodes]]" per array element), keys in declaration
// order before nested tables, an empty line before every header but the first, arrays of
// two or more values over several lines. Absent optional members are left out (TOML has no
// null, so a null inside a free-form value fails); a 32-bit float is written widened to 64
// bits in plain decimal (0.7 becomes 0.699999988079071); an integer above the largest signed
// 64-bit value fails.
namespace zelk::codec {

// Parses a TOML text into buffered content; a syntax fault fails with the TOML reader's
// message and position ("TOML parse error at line 2, column 5: ...").
Result<Document> parse_toml(std::string_view text);

// The failure of reading a parsed TOML document, with the path and position of the value.
Error toml_failure(const Document& doc, const DecodeFailure& f);

// Lays out the CBOR form of a declared value as a TOML document.
Result<std::string> write_toml(std::span<const std::uint8_t> cbor);

template <class T>
Result<T> from_toml(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::move(doc).error();
  try {
    T v{};
    read_value(ContentReader{doc->root, Flavor::toml}, v);
    return v;
  } catch (DecodeFailure& f) {
    return toml_failure(*doc, f);
  }
}

template <class T>
Result<std::string> to_toml(const T& v) {
  std::vector<std::uint8_t> cbor;
  CborWriter w(cbor, CborWriter::JsonNull::null);
  write_value(w, v);
  return write_toml(cbor);
}

}  // namespace zelk::codec
