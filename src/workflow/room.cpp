#include "workflow/room.h"

#include <array>

#include "codec/codec.h"

namespace zelk::workflow::room {

// RoomStatus is an enum whose one variant with data is written as an object of one member
// named by the variant; it reads like the program's word enums otherwise.
namespace {

using Kind = RoomStatus::Kind;
constexpr std::array<std::string_view, 5> kRoomStatusWords = {"idle", "running", "killed",
                                                              "completed", "failed"};

std::string_view word_of(Kind kind) {
  return kRoomStatusWords[static_cast<std::size_t>(kind)];
}

Kind kind_of(std::string_view word) {
  for (std::size_t i = 0; i < kRoomStatusWords.size(); ++i)
    if (kRoomStatusWords[i] == word) return static_cast<Kind>(i);
  codec::fail_unknown_variant(word, kRoomStatusWords);
}

// A bare word cannot name the variant that carries a text.
RoomStatus bare(Kind kind, codec::Flavor flavor) {
  if (kind == Kind::failed)
    codec::fail_invalid_type(codec::Unexpected::other("unit variant"), "newtype variant", flavor);
  return {kind, {}};
}

void read_room_status(const codec::ContentReader& r, RoomStatus& out) {
  using CK = codec::Content::Kind;
  const codec::Content& c = r.c;
  if (c.kind == CK::string || c.kind == CK::bytes) {
    out = bare(kind_of(c.text()), r.flavor);
    return;
  }
  if (c.kind != CK::map) codec::fail_invalid_type(c.unexpected(), "string or map", r.flavor);
  if (c.pairs.size() != 1)
    codec::fail_invalid_value(codec::Unexpected::of(codec::Unexpected::Kind::map),
                              "map with a single key", r.flavor);
  const codec::Content& key = c.pairs[0].key;
  const codec::Content& value = c.pairs[0].value;
  Kind kind;
  if (key.kind == CK::string || key.kind == CK::bytes) {
    kind = kind_of(key.text());
  } else if (key.kind == CK::u64) {
    if (key.u >= kRoomStatusWords.size())
      codec::fail_invalid_value(codec::Unexpected::unsigned_int(key.u), "variant index 0 <= i < 5",
                                r.flavor);
    kind = static_cast<Kind>(key.u);
  } else {
    codec::fail_invalid_type(key.unexpected(), "variant identifier", r.flavor);
  }
  if (kind == Kind::failed) {
    out.kind = kind;
    codec::read_value(codec::ContentReader{value, r.flavor}, out.failure);
    return;
  }
  const bool unit = value.kind == CK::unit || value.kind == CK::none ||
                    (value.kind == CK::map && value.pairs.empty());
  if (!unit) codec::fail_invalid_type(value.unexpected(), "unit", r.flavor);
  out = {kind, {}};
}

}  // namespace

void zelk_write(codec::JsonWriter& w, const RoomStatus& v) {
  if (v.kind != Kind::failed) {
    w.string(word_of(v.kind));
    return;
  }
  w.begin_object();
  w.key("failed");
  w.string(v.failure);
  w.end_object();
}

void zelk_write(codec::CborWriter& w, const RoomStatus& v) {
  if (v.kind != Kind::failed) {
    w.text(word_of(v.kind));
    return;
  }
  w.map_head(1);
  w.text("failed");
  w.text(v.failure);
}

void zelk_write(nlohmann::json& out, const RoomStatus& v) {
  if (v.kind != Kind::failed)
    out = std::string(word_of(v.kind));
  else
    out = nlohmann::json{{"failed", v.failure}};
}

void zelk_read(codec::JsonReader& r, RoomStatus& v) {
  // Failures of the word itself point at the word that was read.
  auto kind_here = [&](std::string_view word) {
    try {
      return kind_of(word);
    } catch (codec::DecodeFailure& f) {
      r.position(f);
      throw;
    }
  };
  const int c = r.peek_value();
  if (c == '"') {
    const Kind kind = kind_here(r.read_string("variant identifier"));
    try {
      v = bare(kind, codec::Flavor::json);
    } catch (codec::DecodeFailure& f) {
      r.position(f);
      throw;
    }
  } else if (c == '{') {
    r.begin_object();
    bool first = true;
    std::string key;
    if (!r.next_key(first, key)) r.raise("expected value");
    const Kind kind = kind_here(key);
    r.colon();
    if (kind == Kind::failed) {
      v.kind = kind;
      codec::read_value(r, v.failure);
    } else {
      if (r.require_value() != 'n') r.fail_invalid_type_here("unit");
      r.expect_null();
      v = {kind, {}};
    }
    const int close = r.peek_value();
    if (close < 0) r.raise("EOF while parsing an object");
    if (close != '}') r.raise("expected value");
    r.end_object();
  } else {
    r.require_value();
    r.raise_at_next("expected value");
  }
}

void zelk_read(codec::CborReader& r, RoomStatus& v) {
  const codec::Content c = r.read_content();
  read_room_status(codec::ContentReader{c, codec::Flavor::cbor}, v);
}

void zelk_read(const codec::ContentReader& r, RoomStatus& v) {
  read_room_status(r, v);
}

std::string zelk_expecting(const RoomStatus*) {
  return "enum RoomStatus";
}

}  // namespace zelk::workflow::room
