#include "cli/terminal_text.h"

#include <unistd.h>

namespace zelk::cli::terminal_text {

std::string neutralise_controls(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n')
        out += '\r';
      else
        out += kReplacement;
    } else if (c < 0x20 || c == 0x7f) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (CSI among them).
      out += kReplacement;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::string for_stream(std::FILE* stream, std::string_view text) {
  return is_terminal(stream) ? neutralise_controls(text) : std::string(text);
}

}  // namespace zelk::cli::terminal_text
