/*
 * Trims Unicode white space from UTF-8 text without decoding the whole string. Both ends rely on
 * one recogniser for a single character at the front; the returned view points into the caller's
 * text, which must outlive it.
 */
#include "router/text.h"

namespace zelk::router::text {
namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character at the front, 0 when there is none.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return white(b) ? 1 : 0;
  if (b == 0xC2 && s.size() >= 2) {
    const auto c = static_cast<unsigned char>(s[1]);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  if ((b == 0xE1 || b == 0xE2 || b == 0xE3) && s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
    // space.
    const char32_t c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(s[2]) & 0x3F);
    return white(c) ? 3 : 0;
  }
  return 0;
}

std::size_t white_suffix(std::string_view s) {
  for (std::size_t n : {1u, 2u, 3u})
    if (s.size() >= n && white_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_start_white_space(std::string_view s) {
  while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_start_white_space(s);
  while (std::size_t n = white_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace zelk::router::text
