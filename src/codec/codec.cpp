/*
 * Bridges free-form JSON values and the buffered Content tree, so that one set of typed readers
 * serves both. from_value turns JSON into Content through content_of before reading;
 * content_to_json goes the other way when a member is itself free-form JSON. The TOML checks
 * support reading an enum word given as a one-key table, and empty_members prepares a JSON value
 * for cheaper destruction. The functions share no state, and both conversions recurse once per
 * nesting level.
 */
#include "codec/codec.h"

#include <cstdlib>

namespace zelk::codec {

Content content_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      return Content::boolean(v.get<bool>());
    case T::number_unsigned:
      return Content::unsigned_int(v.get<std::uint64_t>());
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      // Non-negative integers become unsigned however the JSON value stored them, so a signed 5
      // and an unsigned 5 give the same content; -5 stays signed.
      return i >= 0 ? Content::unsigned_int(static_cast<std::uint64_t>(i)) : Content::signed_int(i);
    }
    case T::number_float:
      return Content::float64(v.get<double>());
    case T::string:
      return Content::string(v.get<std::string>());
    case T::array: {
      Content c = Content::of(Content::Kind::seq);
      c.items.reserve(v.size());
      for (const auto& e : v) c.items.push_back(content_of(e));
      return c;
    }
    case T::object: {
      Content c = Content::of(Content::Kind::map);
      c.pairs.reserve(v.size());
      for (const auto& [k, e] : v.items()) c.pairs.push_back({Content::string(k), content_of(e)});
      return c;
    }
    default:
      // Null lands here and becomes a unit, which optional members read as absent.
      return Content::of(Content::Kind::unit);
  }
}

void content_to_json(const ContentReader& r, nlohmann::json& out) {
  const Content& c = r.c;
  switch (c.kind) {
    case Content::Kind::none:
    case Content::Kind::unit:
      out = nullptr;
      return;
    case Content::Kind::boolean:
      out = c.b;
      return;
    case Content::Kind::u64:
      out = c.u;
      return;
    case Content::Kind::i64:
      out = c.i;
      return;
    case Content::Kind::f32:
    case Content::Kind::f64:
      // TOML and YAML have NaN and the infinities, and keep them; JSON has null instead.
      out = std::isfinite(c.f) || notes_path(r.flavor) ? nlohmann::json(c.f)
                                                       : nlohmann::json(nullptr);
      return;
    case Content::Kind::string:
      out = std::string(c.text());
      return;
    case Content::Kind::bytes:
      fail_invalid_type(Unexpected::of(Unexpected::Kind::bytes), "any valid JSON value", r.flavor);
    case Content::Kind::seq:
      out = nlohmann::json::array();
      for (const Content& e : c.items)
        content_to_json(ContentReader{e, r.flavor}, out.emplace_back());
      return;
    case Content::Kind::map:
      out = nlohmann::json::object();
      for (const auto& [k, e] : c.pairs) {
        std::string key;
        // Keys follow the rules for reading a string: a byte string must hold valid UTF-8, and a
        // number fails except in YAML, where its written text becomes the key.
        read_value(ContentReader{k, r.flavor}, key);
        content_to_json(ContentReader{e, r.flavor},
                        out[key]);  // a repeated key keeps its last value
      }
      return;
  }
}

bool is_toml_datetime(const Content& c) {
  return c.kind == Content::Kind::map && c.pairs.size() == 1 &&
         c.pairs[0].key.kind == Content::Kind::string && c.pairs[0].key.text() == kTomlDatetimeKey;
}

// Returns only for an empty table or an empty array; any other value ends in a failure whose text
// depends on what was found.
void check_toml_unit_value(const Content& c) {
  using K = Content::Kind;
  switch (c.kind) {
    case K::map:
      if (is_toml_datetime(c)) fail("expected table, found datetime");
      if (!c.pairs.empty()) fail("expected empty table");
      return;
    case K::seq: {
      if (c.items.empty()) return;
      bool tables = true;
      // [{}] reports "expected empty array", while [1] or [{}, 1] reports "expected empty table":
      // one element that is not a plain table decides it.
      for (const Content& e : c.items) tables = tables && e.kind == K::map && !is_toml_datetime(e);
      fail(tables ? "expected empty array" : "expected empty table");
    }
    case K::string:
      fail("expected table, found string");
    case K::u64:
    case K::i64:
      fail("expected table, found integer");
    case K::f32:
    case K::f64:
      fail("expected table, found float");
    case K::boolean:
      fail("expected table, found boolean");
    default:
      fail("expected empty table");
  }
}

namespace {

// Bounds the recursion: containers at levels 0 to 15 are emptied, those at level 16 are left as
// they are.
constexpr int kEmptiedLevels = 16;

void empty_members_at(nlohmann::json& v, int level) {
  if (level == kEmptiedLevels) return;
  if (v.is_object()) {
    auto& members = v.get_ref<nlohmann::json::object_t&>();
    // Children go first, because clear() destroys them and they must already be empty by then to
    // avoid the destructor's allocation.
    for (auto& [key, member] : members) empty_members_at(member, level + 1);
    members.clear();
  } else if (v.is_array()) {
    auto& items = v.get_ref<nlohmann::json::array_t&>();
    for (auto& item : items) empty_members_at(item, level + 1);
    items.clear();
  }
}

}  // namespace

void empty_members(nlohmann::json& v) {
  empty_members_at(v, 0);
}

}  // namespace zelk::codec
