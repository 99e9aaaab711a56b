/*
 * Builds debug text from wire names and JSON values. The two name helpers return a new string,
 * while debug_json appends to its caller's buffer and calls itself for nested values, so one
 * string collects the whole tree.
 */
#include <cctype>

#include <nlohmann/json.hpp>

#include "codec/codec.h"

namespace zelk::codec {

std::string debug_field_name(std::string_view wire_name) {
  std::string out;
  out.reserve(wire_name.size() + 4);
  for (char c : wire_name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      // A leading capital gains no underscore, but each later one does, so "userID" becomes
      // "user_i_d".
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string debug_variant_name(std::string_view word) {
  std::string out;
  bool upper = true;
  for (char c : word) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    // Only the first letter of each part is raised and the rest stay as written: "read-only" gives
    // "ReadOnly".
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

void debug_json(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "Null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    // Kept apart from signed numbers because values above the signed 64-bit maximum would not fit
    // the case below.
    case T::number_unsigned:
      out += "Number(" + std::to_string(v.get<std::uint64_t>()) + ")";
      return;
    case T::number_integer:
      out += "Number(" + std::to_string(v.get<std::int64_t>()) + ")";
      return;
    case T::number_float:
      out += "Number(" + json_float(v.get<double>()) + ")";
      return;
    case T::string:
      out += "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
      return;
    case T::binary:
      out += "Array []";
      return;
    case T::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        debug_json(out, e);
      }
      out += "]";
      return;
    }
    case T::object: {
      out += "Object {";
      bool first = true;
      // nlohmann::json keeps objects in a sorted map, so members print in key order, not input
      // order.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k);
        out += ": ";
        debug_json(out, e);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace zelk::codec
