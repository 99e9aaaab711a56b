/*
 * Turns a buffered item into the description a failure gives of what was found, with the value
 * itself for booleans, numbers and strings and only the kind for the rest.
 */
#include "codec/content.h"

namespace zelk::codec {

Unexpected Content::unexpected() const {
  using K = Unexpected::Kind;
  switch (kind) {
    case Kind::boolean:
      return Unexpected::boolean(b);
    case Kind::u64:
      return Unexpected::unsigned_int(u);
    case Kind::i64:
      return Unexpected::signed_int(i);
    // Both widths keep their value in `f`, so they share a case.
    case Kind::f32:
    case Kind::f64:
      return Unexpected::floating(f);
    case Kind::string:
      return Unexpected::string(text());
    case Kind::bytes:
      return Unexpected::of(K::bytes);
    case Kind::none:
      return Unexpected::of(K::option);
    case Kind::unit:
      return Unexpected::of(K::unit);
    case Kind::seq:
      return Unexpected::of(K::seq);
    case Kind::map:
      return Unexpected::of(K::map);
  }
  return Unexpected::of(K::other);
}

}  // namespace zelk::codec
