/*
 * Builds JSON text piece by piece in a string the caller owns, taking separators from a stack of
 * open containers. Value methods first go through before_value, which writes the comma and
 * indentation an array element needs; inside an object, key has already written them. The caller
 * must therefore write a key before each object member and close containers in reverse order of
 * opening. value walks a whole nlohmann tree through these same methods.
 */
#include "codec/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/text_forms.h"

namespace zelk::codec {

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// The new Level starts with empty set, which also overwrites what an earlier container at this
// depth left in inline_. The 17th open container is the first to go to deeper_.
void JsonWriter::push(bool array) {
  if (depth_ < kInline)
    inline_[depth_] = Level{array};
  else
    deeper_.push_back(Level{array});
  ++depth_;
}

bool JsonWriter::pop() {
  const bool empty = top().empty;
  if (depth_ > kInline) deeper_.pop_back();
  --depth_;
  return empty;
}

void JsonWriter::before_value() {
  // The root value has no container around it, and top() would index before inline_ at depth 0.
  if (depth_ == 0) return;
  Level& l = top();
  if (!l.array) return;
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::pretty) newline_indent(depth_);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  push(false);
}

void JsonWriter::key(std::string_view k) {
  Level& l = top();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::pretty) newline_indent(depth_);
  append_json_string(out_, k);
  if (style_ == Style::pretty)
    out_.append(": ", 2);
  else
    out_.push_back(':');
}

void JsonWriter::end_object() {
  const bool empty = pop();
  // pop has already lowered depth_, so the brace lines up with the line that opened the object:
  // closing the outermost one indents by 0 spaces.
  if (!empty && style_ == Style::pretty) newline_indent(depth_);
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  push(true);
}

void JsonWriter::end_array() {
  const bool empty = pop();
  if (!empty && style_ == Style::pretty) newline_indent(depth_);
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::number(std::uint64_t v) {
  before_value();
  // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_json_float(out_, v);
}

// Separate from the double overload so that the digits are the shortest for a float: 0.1f gives
// 0.1, while widening it first would give 0.10000000149011612.
void JsonWriter::number(float v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_json_float(out_, v);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      return;
    case T::boolean:
      boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      number(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      number(v.get<std::int64_t>());
      return;
    case T::number_float:
      number(v.get<double>());
      return;
    case T::string:
      string(v.get_ref<const std::string&>());
      return;
    case T::binary:
      null();
      return;  // never built by the program
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      return;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

}  // namespace zelk::codec
