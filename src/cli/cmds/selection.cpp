/*
 * Turns styled chat lines into plain text, finds the word under a column, and puts text on the
 * clipboard. copy_to_clipboard feeds clipboard programs through a pipe one after another and stops
 * at the first that succeeds; if none does, it writes the sequence made by osc52_sequence to the
 * terminal.
 */
#include "cli/cmds/selection.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/text_util.h"
#include "cli/cmds/live_input.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/process.h"

namespace zelk::cli::cmds::selection {

namespace {

// A limit on the text before encoding: 6144 bytes become 8192 base64 characters, before the escape
// framing is added.
constexpr std::size_t kOsc52Max = 6144;

// One clipboard program fed `text` on standard input; success when it exits with status 0.
bool try_clipboard_program(const char* program, std::vector<std::string> args,
                           std::string_view text) {
  core::process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.in = core::process::Stdio::pipe;
  o.out = core::process::Stdio::null;
  o.err = core::process::Stdio::null;
  auto child = core::process::Process::spawn(o);
  if (!child) return false;
  const int fd = child->take_stdin();
  bool written = fd >= 0;
  std::string_view rest = text;
  // A pipe may take only part of the text per call, so the loop goes on with the remainder. An
  // interrupted write is retried, and any other failure makes this program count as failed.
  while (written && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing has to come before wait: the child reads until end of input, and with the pipe still
  // open both sides would wait for each other.
  if (fd >= 0) ::close(fd);
  const int status = child->wait();
  return written && core::process::exit_code(status) == 0;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    ++i;
    // In "ESC[31mred" this skips "[31", stops at "m", and the outer loop's increment drops the
    // "m", leaving "red". A sequence without a closing letter swallows the rest of the text.
    while (i < text.size() &&
           !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')))
      ++i;
  }
  return out;
}

// Lays the characters out by display width, finds the one that covers `col`, and widens from it to
// the nearest white space on both sides. With "ab " followed by two characters of width 2, column
// 4 falls in the first of them and gives [3, 7).
std::pair<std::size_t, std::size_t> word_at(std::size_t col, std::string_view plain) {
  if (plain.empty()) return {col, col};
  struct Ch {
    std::size_t start;
    std::size_t width;
    bool space;
  };
  std::vector<Ch> chars;
  std::size_t c = 0;
  for (std::string_view rest = plain; !rest.empty();) {
    const char32_t cp = agent::next_code_point(rest);
    const std::size_t w = static_cast<std::size_t>(live_input::char_width(cp));
    chars.push_back({c, w, agent::is_unicode_space(cp)});
    c += w;
  }
  std::size_t hit = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i)
    if (col >= chars[i].start && col < chars[i].start + chars[i].width) {
      hit = i;
      break;
    }
  if (hit == chars.size()) return {c, c};
  if (chars[hit].space) return {col, col};
  std::size_t first = hit, last = hit;
  while (first > 0 && !chars[first - 1].space) --first;
  while (last + 1 < chars.size() && !chars[last + 1].space) ++last;
  return {chars[first].start, chars[last].start + chars[last].width};
}

std::string osc52_sequence(std::string_view text, bool tmux) {
  std::size_t n = std::min(text.size(), kOsc52Max);
  // Moves the cut back while it would fall on a UTF-8 continuation byte. For a three-byte
  // character starting at byte 6143, `n` goes from 6144 to 6143 and the character is left out
  // whole.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  const std::string_view kept = text.substr(0, n);
  const std::string seq =
      "\x1b]52;c;" +
      base64_encode({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()}) + "\x07";
  if (!tmux) return seq;
  // Inside the tmux passthrough each ESC of the payload has to be doubled, because a single one
  // would be read as the start of the terminator.
  std::string doubled;
  for (char ch : seq) {
    if (ch == '\x1b') doubled += '\x1b';
    doubled += ch;
  }
  return "\x1bPtmux;" + doubled + "\x1b\\";
}

Result<void> copy_to_clipboard(std::string_view text) {
  if (try_clipboard_program("wl-copy", {}, text)) return ok();
  if (try_clipboard_program("xclip", {"-selection", "clipboard"}, text)) return ok();
  if (try_clipboard_program("xsel", {"--clipboard", "--input"}, text)) return ok();
  // The presence of TMUX decides, whatever its value.
  const std::string seq = osc52_sequence(text, std::getenv("TMUX") != nullptr);
  std::string_view rest = seq;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error(errno).context("write clipboard escape");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace zelk::cli::cmds::selection
