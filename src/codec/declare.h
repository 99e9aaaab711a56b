#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// Declares that a type of the program has a codec. Put ZELK_CODEC(Type) in the header right
// after the type, in the type's namespace; define the codec in a .cpp with the ZELK_DEFINE_*
// macros of codec/codec.h. Users encode and decode through codec/codec.h: to_json, to_cbor,
// to_value, to_debug, from_json, from_cbor, from_value.
namespace zelk::codec {
class JsonWriter;
class JsonReader;
class CborWriter;
class CborReader;
struct ContentReader;
}  // namespace zelk::codec

#define ZELK_CODEC(Type)                                      \
  void zelk_write(::zelk::codec::JsonWriter&, const Type&);   \
  void zelk_debug(std::string&, const Type&);                 \
  void zelk_write(::zelk::codec::CborWriter&, const Type&);   \
  void zelk_write(::nlohmann::json&, const Type&);            \
  void zelk_read(::zelk::codec::JsonReader&, Type&);          \
  void zelk_read(::zelk::codec::CborReader&, Type&);          \
  void zelk_read(const ::zelk::codec::ContentReader&, Type&); \
  std::string zelk_expecting(const Type*)
