/*
 * Checks a JSON value against a schema by walking both trees together, and returns the first
 * violation or nothing. At each level the schema's members are gathered once into a set of
 * pointers; type and enum are tested first, then the bounds or child checks that fit the value's
 * kind. Arrays and objects recurse with a longer path, so a violation found deep down is handed up
 * unchanged. The gathered pointers refer into the caller's schema, which must stay alive and
 * unmodified during the call.
 */
#include "protocol/schema.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "codec/codec.h"

namespace zelk::protocol {

namespace {

using Json = nlohmann::json;

bool is_integer(const Json& v) {
  return v.is_number_integer();  // unsigned or signed, never a float
}

// Equality as the enum keyword sees it: an integer never equals a float (1 is not 1.0).
bool schema_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both are integers from here on. Signs are compared before values because -1 read as unsigned
    // is 18446744073709551615 and would equal that large positive number.
    const bool a_neg =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    // With equal signs one reading fits both sides: signed for negatives, unsigned for the rest,
    // which also covers values above the signed maximum.
    return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>()
                 : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // Two numbers never get this far, so a signed and an unsigned 1, which differ in type, are not
  // told apart by this test.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!schema_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Keys are unique within an object, so equal sizes plus each key of `a` found in `b` means
      // the key sets match, and `b` needs no walk of its own. Member order plays no part.
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !schema_equal(v, *it)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// `known` tells an unrecognised kind from a match: both return true, but the first clears it.
// "number" accepts integers too, while "integer" refuses 1.0.
bool has_kind(const Json& v, std::string_view kind, bool& known) {
  known = true;
  if (codec::same_text(kind, "null")) return v.is_null();
  if (codec::same_text(kind, "boolean")) return v.is_boolean();
  if (codec::same_text(kind, "string")) return v.is_string();
  if (codec::same_text(kind, "array")) return v.is_array();
  if (codec::same_text(kind, "object")) return v.is_object();
  if (codec::same_text(kind, "number")) return v.is_number();
  if (codec::same_text(kind, "integer")) return is_integer(v);
  known = false;
  return true;
}

// The shortest plain decimal of a double: 10, 10.5, 0.001 (no exponent).
std::string plain_decimal(double d) {
  std::string s = codec::positional_float(d);
  // Removes only a final ".0", so "10.0" becomes "10" and "10.5" stays as it is.
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// A non-negative integer keyword value, or none.
std::optional<std::uint64_t> bound_of(const Json* keyword) {
  // A bound written as a float, such as 3.0, is ignored like any other unfit value.
  if (keyword == nullptr || !keyword->is_number_integer()) return std::nullopt;
  // The sign must be tested before the unsigned read below, which would turn -1 into a huge bound.
  if (!keyword->is_number_unsigned() && keyword->get<std::int64_t>() < 0) return std::nullopt;
  return keyword->get<std::uint64_t>();
}

// The keywords a schema object holds (none when absent), taken in one walk over its members.
struct Keywords {
  const Json* type = nullptr;
  const Json* enum_values = nullptr;
  const Json* minimum = nullptr;
  const Json* maximum = nullptr;
  const Json* min_length = nullptr;
  const Json* max_length = nullptr;
  const Json* items = nullptr;
  const Json* required = nullptr;
  const Json* properties = nullptr;
};

// The pointers returned lead into `schema` and are valid only as long as it is. A null pointer
// means the keyword is absent.
Keywords keywords_of(const Json::object_t& schema) {
  // Pairs each keyword with the member that receives it. A new keyword needs an entry here as well
  // as a member in the struct, or it stays null.
  static constexpr std::pair<std::string_view, const Json * Keywords::*> kNames[] = {
      {"type", &Keywords::type},
      {"enum", &Keywords::enum_values},
      {"minimum", &Keywords::minimum},
      {"maximum", &Keywords::maximum},
      {"minLength", &Keywords::min_length},
      {"maxLength", &Keywords::max_length},
      {"items", &Keywords::items},
      {"required", &Keywords::required},
      {"properties", &Keywords::properties}};
  Keywords k;
  for (const auto& [name, value] : schema) {
    for (const auto& [keyword, field] : kNames) {
      if (codec::same_text(name, keyword)) {
        k.*field = &value;
        break;
      }
    }
  }
  return k;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", two bytes long,
  // adds 1.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

std::optional<SchemaViolation> violation(std::string_view path, std::string message) {
  return SchemaViolation{std::string(path), std::move(message)};
}

}  // namespace

std::string SchemaViolation::display() const {
  return "schema invalid at `" + path + "`: " + message;
}

std::string input_schema_invalid_text(const SchemaViolation& v) {
  return "input schema invalid: " + v.display();
}

std::optional<SchemaViolation> validate_against_schema(const Json& schema, const Json& value,
                                                       std::string_view path) {
  // A schema that is not an object, such as true or false, sets no limit at all.
  if (!schema.is_object()) return std::nullopt;
  const Keywords k = keywords_of(schema.get_ref<const Json::object_t&>());

  // A list of types is not a string, so it leaves the type unchecked.
  if (const Json* t = k.type; t && t->is_string()) {
    const std::string& kind = t->get_ref<const std::string&>();
    bool known = false;
    if (!has_kind(value, kind, known) && known)
      return violation(path,
                       "type mismatch: expected `" + kind + "`, got " + codec::to_json(value));
  }

  // An empty list matches nothing and therefore refuses every value.
  if (const Json* e = k.enum_values; e && e->is_array()) {
    bool found = false;
    for (const Json& option : *e)
      if (schema_equal(option, value)) {
        found = true;
        break;
      }
    if (!found) {
      std::string list = "[";
      for (std::size_t i = 0; i < e->size(); ++i) {
        if (i) list += ", ";
        codec::debug_json(list, (*e)[i]);
      }
      list += "]";
      return violation(path, "not in enum " + list);
    }
  }

  if (value.is_number()) {
    // The comparison is made in doubles, and a value equal to a bound passes: with a minimum of
    // 10, 10 is accepted and 9.5 gives "9.5 < minimum=10".
    const double v = value.get<double>();
    if (const Json* m = k.minimum; m && m->is_number()) {
      const double bound = m->get<double>();
      if (v < bound)
        return violation(path, plain_decimal(v) + " < minimum=" + plain_decimal(bound));
    }
    if (const Json* m = k.maximum; m && m->is_number()) {
      const double bound = m->get<double>();
      if (v > bound)
        return violation(path, plain_decimal(v) + " > maximum=" + plain_decimal(bound));
    }
  } else if (value.is_string()) {
    // Lengths are compared in code points, not bytes, so "né" meets a maxLength of 2 although it
    // takes three bytes.
    const std::size_t len = code_points(value.get_ref<const std::string&>());
    if (auto min = bound_of(k.min_length); min && len < *min)
      return violation(path, "string len < minLength=" + std::to_string(*min));
    if (auto max = bound_of(k.max_length); max && len > *max)
      return violation(path, "string len > maxLength=" + std::to_string(*max));
  } else if (value.is_array()) {
    if (const Json* items = k.items) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Element 2 of "$.list" is reported as "$.list[2]". The string must outlive the recursive
        // call, which only views it.
        std::string at = std::string(path) + "[" + std::to_string(i) + "]";
        if (auto v = validate_against_schema(*items, value[i], at)) return v;
      }
    }
  } else if (value.is_object()) {
    if (const Json* req = k.required; req && req->is_array()) {
      for (const Json& name : *req) {
        if (!name.is_string()) continue;
        const std::string& n = name.get_ref<const std::string&>();
        // Only presence counts: a member holding null satisfies this check and is left to its own
        // schema. The path names the object, not the missing field.
        if (!value.contains(n)) return violation(path, "missing required field `" + n + "`");
      }
    }
    if (const Json* props = k.properties; props && props->is_object()) {
      for (const auto& [name, sub] : props->items()) {  // ascending byte order of the names
        auto member = value.find(name);
        // An absent member is a matter for "required" alone. Members of the value that
        // "properties" doesn't name are never looked at, so extra ones pass.
        if (member == value.end()) continue;
        if (auto v = validate_against_schema(sub, *member, std::string(path) + "." + name))
          return v;
      }
    }
  }
  return std::nullopt;
}

}  // namespace zelk::protocol
