#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "codec/document.h"
#include "core/result.h"

// YAML documents of the program's declared types (workflow files): read through buffered
// content by the types' one declaration, and written in block style.
//
// Reading takes exactly one document ("EOF while parsing a value" without one; a second one
// is refused) and follows anchors and aliases. A struct must be a mapping (an empty value
// counts as an empty one; there is no array form), a list a sequence (an empty value gives
// no elements), a text any scalar as written (~ and 12 are texts too), a boolean a plain
// true or false in any of its three spellings, a number a plain number, and an optional
// member is absent for an empty value or a null word. A failure names the path of the value
// and where it starts: "nodes[1]: missing field `role` at line 7 column 3".
//
// Writing gives one document without markers, two-space indentation, sequences under a key
// starting at the key's column, empty lists as [] and no line folding. Texts with a line
// break become literal blocks; texts a reader would take for something else (true, 007,
// 1e3, ~, the empty text) are single-quoted; floats use their shortest form, .nan, .inf or
// -.inf. Absent optional members are left out.
namespace zelk::codec {

// Parses a YAML text holding one document into buffered content.
Result<Document> parse_yaml(std::string_view text);

// The failure of reading a parsed YAML document, with the path and position of the value.
Error yaml_failure(const Document& doc, const DecodeFailure& f);

// Writes the CBOR form of a declared value as a YAML document.
Result<std::string> write_yaml(std::span<const std::uint8_t> cbor);

template <class T>
Result<T> from_yaml(std::string_view text) {
  auto doc = parse_yaml(text);
  if (!doc) return std::move(doc).error();
  try {
    T v{};
    read_value(ContentReader{doc->root, Flavor::yaml}, v);
    return v;
  } catch (DecodeFailure& f) {
    return yaml_failure(*doc, f);
  }
}

template <class T>
Result<std::string> to_yaml(const T& v) {
  std::vector<std::uint8_t> cbor;
  CborWriter w(cbor, CborWriter::JsonNull::null);
  write_value(w, v);
  return write_yaml(cbor);
}

}  // namespace zelk::codec
