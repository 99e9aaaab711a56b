#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelk::protocol {

// The first place where a call's input breaks its cap's input schema.
struct SchemaViolation {
  std::string path;     // "$", "$.name", "$.list[2].name"
  std::string message;  // "type mismatch: expected `string`, got 42", ...

  // "schema invalid at `{path}`: {message}"
  std::string display() const;

  friend bool operator==(const SchemaViolation&, const SchemaViolation&) = default;
};

// Checks a value against the small subset of JSON Schema that caps use: "type", "enum",
// "items", "required", "properties", "minLength", "maxLength", "minimum", "maximum". Other
// keywords, and known ones whose value has an unexpected kind, are ignored, so a schema is
// never rejected. Stops at the first violation. Callers pass "$" as the path.
std::optional<SchemaViolation> validate_against_schema(const nlohmann::json& schema,
                                                       const nlohmann::json& value,
                                                       std::string_view path);

// The failure of a call whose input broke the schema: "input schema invalid: {display}".
std::string input_schema_invalid_text(const SchemaViolation& v);

}  // namespace zelk::protocol
