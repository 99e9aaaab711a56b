/*
 * Decodes, trims, lowers and quotes UTF-8 text. Trimming and Unicode lowering walk the text
 * through one decoder that consumes at least one byte of any non-empty input, which is what ends
 * their loops. The decoder checks only lead and continuation bits, so the lossy conversion also
 * asks the codec whether each piece is valid.
 */
#include "agent/text_util.h"

#include <utf8proc.h>

#include "codec/text_forms.h"

namespace zelk::agent {

char32_t next_code_point(std::string_view& s) {
  // Empty input gives 0, the same as a NUL byte, so callers test for empty first.
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xe  ? 3
                    : (b0 >> 3) == 0x1e ? 4
                                        : 0;
  if (len == 0 || len > s.size()) {
    s.remove_prefix(1);
    return 0xfffd;
  }
  // The lead byte gives the high bits and each continuation byte adds six: C3 A9 becomes (3 << 6)
  // | 0x29 = U+00E9.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) {
      // Only the lead byte is dropped, so the byte that broke the sequence is decoded afresh.
      s.remove_prefix(1);
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  s.remove_prefix(len);
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // From the front: drop code points while they are spaces.
  for (;;) {
    std::string_view rest = s;
    if (rest.empty() || !is_unicode_space(next_code_point(rest))) break;
    s = rest;
  }
  // From the back: find where the last non-space code point ends.
  std::size_t end = 0;
  // Decoding only runs forwards, so the whole rest is scanned and end moves past each non-space:
  // "a b " leaves it at 3. Text of spaces alone leaves it at 0.
  for (std::string_view rest = s; !rest.empty();) {
    const char32_t c = next_code_point(rest);
    if (!is_unicode_space(c)) end = s.size() - rest.size();
  }
  return s.substr(0, end);
}

std::string utf8_lossy(std::string_view s) {
  if (codec::is_valid_utf8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    std::string_view one = s;
    next_code_point(one);
    const std::string_view piece = s.substr(0, s.size() - one.size());
    if (codec::is_valid_utf8(piece)) {
      out += piece;
      s = one;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte even if the decoder took more, so E2 82 41 gives two replacement characters
      // and then "A".
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += codec::debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

// Each code point maps to exactly one, though its byte length may change; a malformed byte comes
// out as U+FFFD.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const char32_t c = next_code_point(s);
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace zelk::agent
