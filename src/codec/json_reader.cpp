/*
 * Reads JSON text in one forward pass: the index i_ moves on as bytes are consumed and is not set
 * back, and the next byte decides which parser runs. Containers follow a fixed order: begin, then
 * next_key and colon or next_element before each value, then end. skip_value, read_json and
 * read_content walk containers with the same next_ calls. Decoded strings share scratch_, so
 * reading another string overwrites the last one. The two ways to fail differ in column: error
 * reports the bytes consumed so far, peek_error counts the byte at hand too.
 */
#include "codec/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "codec/text_forms.h"

namespace zelk::codec {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

Unexpected JsonReader::Number::unexpected() const {
  switch (kind) {
    case Kind::u64:
      return Unexpected::unsigned_int(u);
    case Kind::i64:
      return Unexpected::signed_int(i);
    case Kind::f64:
      break;
  }
  return Unexpected::floating(f);
}

JsonReader::Position JsonReader::position_of(std::size_t index) const {
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, index - start};
}

void JsonReader::position(DecodeFailure& f) const {
  if (f.positioned) return;
  Position p = position_of(i_);
  f.message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  f.positioned = true;
}

void JsonReader::error(std::string msg) const {
  DecodeFailure f{std::move(msg)};
  position(f);
  throw f;
}

void JsonReader::peek_error(std::string msg) const {
  // The byte at hand counts as read, but at the end of the text there is none, so the index is
  // capped at the size.
  Position p = position_of(std::min(s_.size(), i_ + 1));
  throw DecodeFailure{
      msg + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column),
      Errc::other, true};
}

int JsonReader::peek_value() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would read as -1 and look
  // like the end.
  return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

char JsonReader::require_value() {
  int c = peek_value();
  if (c < 0) peek_error("EOF while parsing a value");
  return static_cast<char>(c);
}

void JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) error("EOF while parsing a value");
    // The byte is consumed before it is compared, so the column of the failure includes the wrong
    // byte: "nulx" fails at column 4.
    if (s_[i_++] != want) error("expected ident");
  }
}

void JsonReader::expect_null() {
  ++i_;  // 'n'
  parse_ident("ull");
}

bool JsonReader::read_null_if_present() {
  if (peek_value() != 'n') return false;
  expect_null();
  return true;
}

bool JsonReader::read_bool(std::string_view expecting) {
  switch (require_value()) {
    case 't':
      ++i_;
      parse_ident("rue");
      return true;
    case 'f':
      ++i_;
      parse_ident("alse");
      return false;
    default:
      fail_invalid_type_here(expecting);
  }
}

JsonReader::Number JsonReader::read_number(std::string_view expecting) {
  char c = require_value();
  if (c == '-') {
    ++i_;
    return parse_integer(false);
  }
  if (is_digit(c)) return parse_integer(true);
  fail_invalid_type_here(expecting);
}

JsonReader::Number JsonReader::parse_integer(bool positive) {
  // The caller has consumed the minus sign; start steps back over it so that finish_float hands
  // strtod the sign too.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) error("EOF while parsing a value");
  char c = s_[i_++];
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
    if (i_ < s_.size() && is_digit(s_[i_])) peek_error("invalid number");
    return parse_number(positive, 0, start);
  }
  if (!is_digit(c)) error("invalid number");
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  while (i_ < s_.size() && is_digit(s_[i_])) {
    std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
    // Tests for overflow before multiplying. With sig 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and is kept; a 6 makes the bound 1844674407370955160 and sends the number
    // to finish_float.
    if (sig > (UINT64_MAX - d) / 10) {  // too long for 64 bits: read it as a double
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return finish_float(start);
    }
    ++i_;
    sig = sig * 10 + d;
  }
  return parse_number(positive, sig, start);
}

JsonReader::Number JsonReader::parse_number(bool positive, std::uint64_t sig, std::size_t start) {
  if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
    return finish_float(start);
  Number n{};
  if (positive) {
    n.kind = Number::Kind::u64;
    n.u = sig;
  } else if (sig == 0 || sig > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    // "-0" and integers below the 64-bit range read as doubles
    n.kind = Number::Kind::f64;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Number::Kind::i64;
    // Unsigned subtraction wraps, so the magnitude 2^63 works as well: it becomes INT64_MIN
    // without ever negating a signed value.
    n.i = static_cast<std::int64_t>(0 - sig);
  }
  return n;
}

// Arrives with i_ at a '.', an exponent, or the end of an overlong run of digits. The scan only
// checks the grammar from there; the value comes from converting the whole text from start again.
JsonReader::Number JsonReader::finish_float(std::size_t start) {
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    bool digit = false;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      ++i_;
      digit = true;
    }
    if (!digit) {
      if (i_ < s_.size()) peek_error("invalid number");
      peek_error("EOF while parsing a value");
    }
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) error("EOF while parsing a value");
    if (!is_digit(s_[i_++])) error("invalid number");
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  std::string text(s_.substr(start, i_ - start));
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // Overflow such as 1e999 is refused, while a value too small for a double passes as zero or
  // nearly zero.
  if (std::isinf(v)) error("number out of range");
  Number n{};
  n.kind = Number::Kind::f64;
  n.f = v;
  return n;
}

std::string_view JsonReader::read_string(std::string_view expecting) {
  if (require_value() != '"') fail_invalid_type_here(expecting);
  ++i_;
  return parse_string();
}

std::string_view JsonReader::parse_string(bool keep) {
  // The opening quote has been consumed. The runs between escapes are found eight bytes at a
  // time. A string without escapes is a view of the text itself, not copied; one with escapes
  // is put together in scratch storage. A string that is only skipped is not kept, and its
  // bytes are not checked for UTF-8.
  scratch_.clear();
  bool escaped = false;
  // run marks the first byte not yet copied to scratch_. For a\nb the "a" is appended at the
  // backslash, the decoded line break by parse_escape, and the "b" at the closing quote.
  std::size_t run = i_;
  for (;;) {
    i_ += first_json_escape(s_.substr(i_));
    if (i_ >= s_.size()) error("EOF while parsing a string");
    const char c = s_[i_];
    if (c == '"') {
      std::string_view text = s_.substr(run, i_ - run);
      if (keep && escaped) {
        scratch_.append(text);
        text = scratch_;
      }
      ++i_;
      if (keep && !is_valid_utf8(text)) error("invalid unicode code point");
      return text;
    }
    if (c == '\\') {
      if (keep) scratch_.append(s_.data() + run, i_ - run);
      escaped = true;
      ++i_;
      parse_escape();
      run = i_;
      continue;
    }
    // a control character
    ++i_;
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Called with the backslash consumed. It appends to scratch_ even for a skipped string;
// parse_string clears that at its next call.
void JsonReader::parse_escape() {
  if (i_ >= s_.size()) error("EOF while parsing a string");
  char c = s_[i_++];
  switch (c) {
    case '"':
      scratch_ += '"';
      return;
    case '\\':
      scratch_ += '\\';
      return;
    case '/':
      scratch_ += '/';
      return;
    case 'b':
      scratch_ += '\b';
      return;
    case 'f':
      scratch_ += '\f';
      return;
    case 'n':
      scratch_ += '\n';
      return;
    case 'r':
      scratch_ += '\r';
      return;
    case 't':
      scratch_ += '\t';
      return;
    case 'u':
      break;
    default:
      error("invalid escape");
  }
  auto hex4 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) error("EOF while parsing a string");
      char h = s_[i_++];
      int d = is_digit(h)              ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) error("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  std::uint32_t n1 = hex4();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return;
  }
  if (i_ >= s_.size()) error("EOF while parsing a string");
  if (s_[i_] != '\\') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= s_.size()) error("EOF while parsing a string");
  if (s_[i_] != 'u') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
  // Each half carries ten bits: 0xD83D and 0xDE00 give 0x3D << 10 = 0xF400, or 0x200 = 0xF600,
  // plus 0x10000 = 0x1F600.
  append_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Scalars are parsed in full, so a malformed one raises its own syntax failure instead, and the
// position falls after a good one. Arrays and objects are not entered: the position stays in front
// of their opening bracket.
void JsonReader::fail_invalid_type_here(std::string_view expecting) {
  Unexpected found;
  switch (peek_value()) {
    case -1:
      peek_error("EOF while parsing a value");
    case 'n':
      expect_null();
      found = Unexpected::of(Unexpected::Kind::unit);
      break;
    case 't':
    case 'f':
      found = Unexpected::boolean(read_bool(""));
      break;
    case '-':
      ++i_;
      found = parse_integer(false).unexpected();
      break;
    case '"':
      ++i_;
      found = Unexpected::string(parse_string());
      break;
    case '[':
      found = Unexpected::of(Unexpected::Kind::seq);
      break;
    case '{':
      found = Unexpected::of(Unexpected::Kind::map);
      break;
    default:
      if (!is_digit(s_[i_])) peek_error("expected value");
      found = parse_integer(true).unexpected();
  }
  DecodeFailure f{"invalid type: " + found.describe(flavor) + ", expected " +
                  std::string(expecting)};
  position(f);
  throw f;
}

// Counts down from 128 and fails on reaching 0, so 127 containers can be open at once and opening
// the 128th fails. It runs before the bracket is consumed, and peek_error then includes the
// bracket in the column.
void JsonReader::enter() {
  if (--depth_left_ == 0) peek_error("recursion limit exceeded");
}

void JsonReader::begin_object() {
  enter();
  ++i_;  // '{'
}

bool JsonReader::next_key(bool& first, std::string& key) {
  int c = peek_value();
  if (c == '}') return false;
  // A comma right after the opening brace is not skipped, so "{," falls through to "key must be a
  // string".
  if (c == ',' && !first) {
    ++i_;
    c = peek_value();
  } else if (c >= 0) {
    if (!first) peek_error("expected `,` or `}`");
  } else {
    peek_error("EOF while parsing an object");
  }
  first = false;
  if (c == '"') {
    ++i_;
    // Copied, because the view may point into scratch_, which reading the value can overwrite.
    key.assign(parse_string());
    return true;
  }
  if (c == '}') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  peek_error("key must be a string");
}

void JsonReader::colon() {
  int c = peek_value();
  if (c == ':') {
    ++i_;
    return;
  }
  if (c < 0) peek_error("EOF while parsing an object");
  peek_error("expected `:`");
}

void JsonReader::end_object() {
  int c = peek_value();
  if (c == '}') {
    ++i_;
    leave();
    return;
  }
  if (c == ',') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing an object");
  peek_error("trailing characters");
}

void JsonReader::begin_array() {
  enter();
  ++i_;  // '['
}

bool JsonReader::next_element(bool& first) {
  int c = peek_value();
  if (c == ']') return false;
  // In "[," the comma is left in place and true is returned; the value reader then rejects it.
  if (c == ',' && !first) {
    ++i_;
    c = peek_value();
  } else if (c >= 0) {
    if (!first) peek_error("expected `,` or `]`");
  } else {
    peek_error("EOF while parsing a list");
  }
  first = false;
  if (c == ']') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  return true;
}

void JsonReader::end_array() {
  int c = peek_value();
  if (c == ']') {
    ++i_;
    leave();
    return;
  }
  if (c == ',') {
    // Look past the comma to tell "[1,]" from an array with more elements than the caller read.
    ++i_;
    if (peek_value() == ']') peek_error("trailing comma");
    peek_error("trailing characters");
  }
  if (c < 0) peek_error("EOF while parsing a list");
  peek_error("trailing characters");
}

// Failures from error and peek_error already have a position and return at once; those from the
// fail_ helpers do not. For a length failure after both elements of "[1, 2]", the bracket is
// consumed and the column is 6.
void JsonReader::position_inside(DecodeFailure& f, char closing) {
  if (f.positioned) return;
  if (peek_value() == closing) {
    ++i_;
    leave();
  }
  position(f);
}

// Skipping still checks the grammar, the number range and the object keys in full; only string
// values go without the UTF-8 check.
void JsonReader::skip_value() {
  // Iterative, so that ignored members cannot exhaust the stack whatever their depth.
  std::vector<char> open;
  std::vector<bool> firsts;
  std::string key;
  for (;;) {
    char c = require_value();
    switch (c) {
      case 'n':
        expect_null();
        break;
      case 't':
      case 'f':
        read_bool("");
        break;
      case '"':
        ++i_;
        parse_string(false);
        break;
      case '-':
        ++i_;
        parse_integer(false);
        break;
      case '[':
      case '{':
        enter();  // skipped values count against the nesting limit too
        ++i_;
        open.push_back(c == '[' ? ']' : '}');
        firsts.push_back(true);
        break;
      default:
        if (!is_digit(c)) peek_error("expected value");
        parse_integer(true);
    }
    // Close finished containers and find the next value to skip.
    for (;;) {
      if (open.empty()) return;
      // vector<bool> has no bool& to its elements, so the flag is copied out and stored back after
      // the call.
      bool first = firsts.back();
      bool more;
      if (open.back() == ']') {
        more = next_element(first);
      } else {
        more = next_key(first, key);
        if (more) colon();
      }
      firsts.back() = first;
      if (more) break;
      // The next_ call returned false, so the closing bracket is at hand. The container is then a
      // finished value of its parent, and the loop asks the parent for its next one.
      ++i_;  // the closing bracket
      leave();
      open.pop_back();
      firsts.pop_back();
    }
  }
}

void JsonReader::read_json(nlohmann::json& out) {
  char c = require_value();
  switch (c) {
    case 'n':
      expect_null();
      out = nullptr;
      return;
    case 't':
    case 'f':
      out = read_bool("");
      return;
    case '"':
      ++i_;
      out = std::string(parse_string());
      return;
    case '[': {
      begin_array();
      out = nlohmann::json::array();
      bool first = true;
      try {
        while (next_element(first)) {
          nlohmann::json item;
          read_json(item);
          out.push_back(std::move(item));
        }
      } catch (DecodeFailure& f) {
        position_inside(f, ']');
        throw;
      }
      end_array();
      return;
    }
    case '{': {
      begin_object();
      out = nlohmann::json::object();
      bool first = true;
      std::string key;
      try {
        while (next_key(first, key)) {
          colon();
          read_json(out[key]);  // a repeated key keeps its last value
        }
      } catch (DecodeFailure& f) {
        position_inside(f, '}');
        throw;
      }
      end_object();
      return;
    }
    default: {
      Number n = read_number("any valid JSON value");
      switch (n.kind) {
        case Number::Kind::u64:
          out = n.u;
          break;
        case Number::Kind::i64:
          out = n.i;
          break;
        case Number::Kind::f64:
          out = n.f;
          break;
      }
    }
  }
}

Content JsonReader::read_content() {
  char c = require_value();
  switch (c) {
    case 'n':
      expect_null();
      return Content::of(Content::Kind::unit);
    case 't':
    case 'f':
      return Content::boolean(read_bool(""));
    case '"':
      ++i_;
      return Content::string(std::string(parse_string()));
    case '[': {
      begin_array();
      Content out = Content::of(Content::Kind::seq);
      bool first = true;
      try {
        while (next_element(first)) out.items.push_back(read_content());
      } catch (DecodeFailure& f) {
        position_inside(f, ']');
        throw;
      }
      end_array();
      return out;
    }
    case '{': {
      begin_object();
      Content out = Content::of(Content::Kind::map);
      bool first = true;
      std::string key;
      try {
        while (next_key(first, key)) {
          colon();
          Content k = Content::string(key);
          // Pairs keep the order of the text, and a repeated key is stored again, unlike in
          // read_json, where the later value replaces the earlier.
          out.pairs.push_back({std::move(k), read_content()});
        }
      } catch (DecodeFailure& f) {
        position_inside(f, '}');
        throw;
      }
      end_object();
      return out;
    }
    default: {
      Number n = read_number("any value");
      switch (n.kind) {
        case Number::Kind::u64:
          return Content::unsigned_int(n.u);
        case Number::Kind::i64:
          return Content::signed_int(n.i);
        case Number::Kind::f64:
          break;
      }
      return Content::float64(n.f);
    }
  }
}

// far_ holds exactly the segments past the first kInPlace: with depth_ at 8 the new one becomes
// far_[0], and pop removes it when depth_ is back at 8. In-place slots are overwritten, not
// cleared, so only entries below depth_ count.
void JsonReader::push_segment(std::string_view key, std::size_t index, bool is_index) {
  if (depth_ < kInPlace) {
    Segment& seg = near_[depth_];
    seg.key.assign(key);
    seg.index = index;
    seg.is_index = is_index;
  } else {
    far_.push_back(Segment{std::string(key), index, is_index});
  }
  ++depth_;
}

std::string JsonReader::path() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    const Segment& seg = i < kInPlace ? near_[i] : far_[i - kInPlace];
    if (seg.is_index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += seg.key;
    }
  }
  return out;
}

// A leftover byte is counted in the column: for "[1] x" the failure is at column 5.
void JsonReader::finish() {
  if (peek_value() >= 0) peek_error("trailing characters");
}

}  // namespace zelk::codec
