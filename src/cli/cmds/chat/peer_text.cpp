/*
 * Prepares text for the terminal in one pass over its bytes: one function drops control
 * characters, the other marks invalid UTF-8 with U+FFFD. Both judge a sequence by its lead byte
 * and continuation bytes.
 */
#include "cli/cmds/chat/peer_text.h"

namespace zelk::cli::cmds::chat {

// shared neutraliser: replace at merge
std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Escape is dropped but what follows it stays, so "\x1b[31m" comes out as the harmlessly
      // printed "[31m".
      if (c >= 0x20 || c == '\n' || c == '\t') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) valid = false;
    if (!valid) {
      // A stray byte: C1 values go, the rest pass as they are.
      if (c > 0x9F) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const unsigned char d = static_cast<unsigned char>(text[i + 1]);
    // The C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F; both bytes are dropped
    // together.
    if (!(c == 0xC2 && d >= 0x80 && d <= 0x9F)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    // Only one byte is skipped, so a cut-off E2 82 at the end gives two replacement characters.
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace zelk::cli::cmds::chat
