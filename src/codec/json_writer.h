#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelk::codec {

// Writes JSON text into a string, compact ("{"a":1}") or indented by two spaces per level
// with ": " after keys. Containers without members are written "{}" and "[]" in both forms.
// Floats are the shortest text that reads back to the same value; NaN and infinities are null.
class JsonWriter {
 public:
  enum class Style : std::uint8_t { compact, pretty };

  explicit JsonWriter(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void number(float v);
  void string(std::string_view v);
  // A free-form value, its objects' members in the order the value holds them (ascending).
  void value(const nlohmann::json& v);

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool array = false;
    bool empty = true;
  };
  Level& top() { return depth_ <= kInline ? inline_[depth_ - 1] : deeper_.back(); }
  void push(bool array);
  bool pop();  // whether the container was empty

  std::string& out_;
  Style style_;
  // The open containers, innermost last: the first kInline in place, deeper ones beyond.
  static constexpr std::size_t kInline = 16;
  std::size_t depth_ = 0;
  Level inline_[kInline];
  std::vector<Level> deeper_;
};

}  // namespace zelk::codec
