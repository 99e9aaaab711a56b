/*
 * Walks text one UTF-8 sequence at a time: utf8_length validates and measures the next sequence,
 * and strip_controls copies, drops or replaces it. for_stream applies this only when isatty
 * confirms a terminal.
 */
#include "cli/terminal_text.h"

#include <unistd.h>

namespace zelk::cli::terminal_text {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (overlong forms,
// surrogates and values above U+10FFFF refused), 0 when there is none.
std::size_t utf8_length(std::string_view s) {
  // Index 0 is read without a bounds check, so `s` must not be empty; cont does check, so a
  // sequence cut off by the end gives 0.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string strip_controls(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_length(text.substr(i));
    if (n == 0) {
      // Only one byte is skipped, so the scan resumes at the very next one: E2 82 41 gives two
      // U+FFFD and then "A".
      out += kReplacement;
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are encoded as C2 80..C2 9F, hence the two-byte case.
    const bool control =
        n == 1 ? (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F
               : n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!control) out.append(text, i, n);
    i += n;
  }
  return out;
}

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::string for_stream(std::FILE* stream, std::string_view text) {
  return is_terminal(stream) ? strip_controls(text) : std::string(text);
}

}  // namespace zelk::cli::terminal_text
