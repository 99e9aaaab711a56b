/*
 * Rewrites control characters as visible ASCII in one pass over the bytes, and applies this only
 * when the target stream is a terminal.
 */
#include "cli/cmds/terminal_text.h"

#include <unistd.h>

namespace zelk::cli::cmds::terminal_text {

std::string neutralise(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out.push_back('^');
      // ESC is 0x1b; adding 0x40 gives 0x5b, which is "[".
      out.push_back(static_cast<char>(c + 0x40));
    } else if (c == 0x7f) {
      out += "^?";
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // UTF-8 writes U+0080..U+009F as 0xc2 and a byte equal to the code point, so the second byte
      // supplies both hex digits and is then skipped.
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xf]);
      out.push_back('}');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string for_stream(std::FILE* stream, std::string_view text) {
  if (::isatty(::fileno(stream)) == 1) return neutralise(text);
  return std::string(text);
}

}  // namespace zelk::cli::cmds::terminal_text
