#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

// Node input templates: plain text with placeholders between "{{" and "}}" naming a run input
// ({{input.topic}}), a completed node's text ({{node.a.text}}) or a path into its result
// ({{node.a.result.items}}). A value is inserted once and never expanded again; there is no
// escape for a literal "{{".
namespace zelk::workflow::template_ {

struct TemplateError {
  enum class Kind { unterminated, unknown_variable, invalid_path };
  Kind kind;
  std::size_t offset = 0;  // unterminated: where the "{{" begins, after the last placeholder
  std::string text;        // the variable or the path

  // "unterminated `{{` at offset 2", "unknown variable: input.a", "invalid path: a.b".
  std::string message() const;
};

// The outputs of completed nodes by id: their text and their result.
using NodeOutputs = std::map<std::string, std::pair<std::string, nlohmann::json>, std::less<>>;
using Inputs = std::map<std::string, nlohmann::json, std::less<>>;

std::variant<std::string, TemplateError> render(std::string_view tmpl, const NodeOutputs& nodes,
                                                const Inputs& inputs);

// The text a JSON value renders as: null gives nothing, a string its content, anything else
// its compact JSON text with members sorted by name.
std::string value_text(const nlohmann::json& v);

}  // namespace zelk::workflow::template_
