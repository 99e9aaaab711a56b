/*
 * Fills a node's input template with text taken from the run's inputs and from completed nodes.
 * render scans left to right, trims what lies between the braces and gives it to resolve, which
 * splits it at the dots, looks it up and turns the JSON it finds into text through value_text. The
 * first failure ends the render and comes back as a TemplateError in place of the text built so
 * far. The pieces passed between the helpers are views into the caller's template, and nothing is
 * kept between calls.
 */
#include "workflow/template.h"

#include <vector>

namespace zelk::workflow::template_ {

std::string TemplateError::message() const {
  switch (kind) {
    case Kind::unterminated:
      return "unterminated `{{` at offset " + std::to_string(offset);
    case Kind::unknown_variable:
      return "unknown variable: " + text;
    case Kind::invalid_path:
      return "invalid path: " + text;
  }
  return {};
}

std::string value_text(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // nlohmann keeps object members sorted by name
}

namespace {

// Length of the Unicode White_Space character starting at s[i] (0 when there is none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Unsigned, because where char is signed a byte such as 0xc2 would be negative and match none of
  // the constants below.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  // Reads past the end give 0, so a sequence cut off at the end of the text matches nothing.
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  // U+0085 and U+00A0.
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    const unsigned c = at(2);
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white space character that ends at s[end - 1] (0 when there is none).
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // A match must be exactly len bytes long, so that it ends at end. For "a" followed by c2 a0, len
  // 1 sees a lone a0 and fails, then len 2 sees c2 a0 and returns 2.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(s, end - len) == len) return len;
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const std::size_t n = white_space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const std::size_t n = white_space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Gives at least one piece, even for empty text, so resolve may read seg[0] unchecked. Empty
// pieces are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

TemplateError invalid(std::string_view text) {
  return {TemplateError::Kind::invalid_path, 0, std::string(text)};
}
TemplateError unknown(std::string text) {
  return {TemplateError::Kind::unknown_variable, 0, std::move(text)};
}

std::variant<std::string, TemplateError> resolve(std::string_view expr, const NodeOutputs& nodes,
                                                 const Inputs& inputs) {
  const auto seg = split_dots(expr);
  if (seg[0] == "input") {
    // Exactly two pieces, so an input whose name holds a dot cannot be reached: "input.a.b" is an
    // invalid path.
    if (seg.size() != 2) return invalid(expr);
    auto it = inputs.find(seg[1]);
    if (it == inputs.end()) return unknown("input." + std::string(seg[1]));
    return value_text(it->second);
  }
  if (seg[0] == "node") {
    if (seg.size() < 3) return invalid(expr);
    auto it = nodes.find(seg[1]);
    if (it == nodes.end()) return unknown("node." + std::string(seg[1]));
    if (seg[2] == "text") return it->second.first;
    if (seg[2] == "result") {
      // Walks down by pointer without copying. "node.a.result.items" takes one step, at i = 3; a
      // bare "node.a.result" takes none and gives the whole result.
      const nlohmann::json* cur = &it->second.second;
      for (std::size_t i = 3; i < seg.size(); ++i) {
        // Arrays and scalars have no members to step into, so "node.a.result.items.0" is an
        // unknown variable when items is an array.
        if (!cur->is_object()) return unknown(std::string(expr));
        auto m = cur->find(std::string(seg[i]));
        if (m == cur->end()) return unknown(std::string(expr));
        cur = &*m;
      }
      return value_text(*cur);
    }
    return invalid("node." + std::string(seg[1]) + "." + std::string(seg[2]) +
                   " \xe2\x80\x94 only .text or .result.<path>");
  }
  return invalid(expr);
}

}  // namespace

std::variant<std::string, TemplateError> render(std::string_view tmpl, const NodeOutputs& nodes,
                                                const Inputs& inputs) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    const std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::string_view tail = rest.substr(open + 2);
    const std::size_t close = tail.find("}}");
    // open counts from the start of rest: "ab{{x}}cd{{y" reports 2, the place in "cd{{y".
    if (close == std::string_view::npos)
      return TemplateError{TemplateError::Kind::unterminated, open, {}};
    auto value = resolve(trim_white_space(tail.substr(0, close)), nodes, inputs);
    if (auto* e = std::get_if<TemplateError>(&value)) return std::move(*e);
    out.append(std::get<std::string>(value));
    rest = tail.substr(close + 2);
  }
}

}  // namespace zelk::workflow::template_
