/*
 * Reads one line from a terminal with in-place editing, history, hints and completion. read_line
 * puts the terminal in raw mode, then loops: it reads a byte, applies it to a Buffer and writes
 * the string render builds for the whole line; without a terminal it just reads a line from the
 * input stream. Buffer's cursor is a byte offset, moved by whole UTF-8 characters. The saved
 * terminal settings are process-wide so that a signal handler can restore them, which allows one
 * raw mode at a time.
 */
#include "cli/line_editor/line_editor.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utf8proc.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/line_editor/terminal.h"
#include "cli/std_streams.h"
#include "core/files.h"

namespace zelk::cli::line_editor {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t seq_len(unsigned char lead) {
  // The leading one bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
  // three; 0xF0 >> 3 is 0x1E, so four.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes the code point at `pos`; advances `pos`. Invalid bytes decode as U+FFFD, one byte.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

// Every byte of a non-ASCII character counts as part of a word, so word moves do not stop inside
// one.
bool is_word_byte(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) || c == '_';
}

// The terminal settings to put back when a signal ends the process while raw mode is on.
struct termios g_saved;
// Descriptor in raw mode, or -1. The handler uses g_saved only when this is not negative, so
// g_saved is filled first.
std::atomic<int> g_raw_fd{-1};

extern "C" void restore_on_signal(int signo) {
  int fd = g_raw_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
  // With the default action back, raising the signal again ends the process by that signal, as its
  // parent expects to see.
  std::signal(signo, SIG_DFL);
  ::raise(signo);
}

int terminal_columns() {
  struct winsize ws {};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool write_all(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One byte from standard input; none at end of input; an error on failure.
Result<std::optional<unsigned char>> read_byte() {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return std::optional<unsigned char>(c);
    if (n == 0) return std::optional<unsigned char>();
    if (errno == EINTR) continue;
    return os_error(errno).context("read standard input");
  }
}

}  // namespace

int default_width(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (cp < 0x20 || cp == 0x7F) return 0;
  return w < 0 ? 0 : w;
}

int text_width(std::string_view text, const std::function<int(char32_t)>& width) {
  int total = 0;
  for (std::size_t pos = 0; pos < text.size();) total += width(decode_at(text, pos));
  return total;
}

// --- Buffer --------------------------------------------------------------------------------

void Buffer::set(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
}

void Buffer::insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
}

void Buffer::left() {
  if (cursor_ == 0) return;
  // One byte back, then on over continuation bytes: after "é" (C3 A9) the cursor goes from 2 to 1
  // to 0.
  --cursor_;
  while (cursor_ > 0 && is_continuation(static_cast<unsigned char>(text_[cursor_]))) --cursor_;
}

void Buffer::right() {
  if (cursor_ >= text_.size()) return;
  cursor_ += seq_len(static_cast<unsigned char>(text_[cursor_]));
  if (cursor_ > text_.size()) cursor_ = text_.size();
}

void Buffer::backspace() {
  if (cursor_ == 0) return;
  std::size_t end = cursor_;
  left();
  text_.erase(cursor_, end - cursor_);
}

void Buffer::del() {
  if (cursor_ >= text_.size()) return;
  std::size_t start = cursor_;
  right();
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

// Skips separators, then the word before them: in "ab  cd" the cursor goes from 6 to 4, and from 4
// to 0.
void Buffer::word_left() {
  while (cursor_ > 0 && !is_word_byte(static_cast<unsigned char>(text_[cursor_ - 1]))) --cursor_;
  while (cursor_ > 0 && is_word_byte(static_cast<unsigned char>(text_[cursor_ - 1]))) --cursor_;
  while (cursor_ > 0 && is_continuation(static_cast<unsigned char>(text_[cursor_]))) --cursor_;
}

// Stops at the end of a word, not at the start of the next: in "ab  cd" from 0 to 2, then to 6.
void Buffer::word_right() {
  while (cursor_ < text_.size() && !is_word_byte(static_cast<unsigned char>(text_[cursor_])))
    ++cursor_;
  while (cursor_ < text_.size() && is_word_byte(static_cast<unsigned char>(text_[cursor_])))
    ++cursor_;
}

void Buffer::kill_to_end() {
  text_.erase(cursor_);
}

void Buffer::kill_to_start() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

// Words are split at spaces only, unlike word_left: "a foo-bar" becomes "a ", punctuation
// included.
void Buffer::kill_word_back() {
  std::size_t end = cursor_;
  while (cursor_ > 0 && text_[cursor_ - 1] == ' ') --cursor_;
  while (cursor_ > 0 && text_[cursor_ - 1] != ' ') --cursor_;
  text_.erase(cursor_, end - cursor_);
}

// Swaps the characters before and under the cursor and moves past both: "abc" with the cursor at 1
// becomes "bac", cursor 2. At the end the last two are swapped, so "abc" becomes "acb". A lone
// multi-byte character passes the size check but has nothing before it, and the text stays the
// same.
void Buffer::transpose() {
  if (cursor_ == 0 || text_.size() < 2) return;
  if (cursor_ == text_.size()) left();
  std::size_t b_start = cursor_;
  right();
  std::size_t b_end = cursor_;
  cursor_ = b_start;
  left();
  std::size_t a_start = cursor_;
  std::string a = text_.substr(a_start, b_start - a_start);
  std::string b = text_.substr(b_start, b_end - b_start);
  text_.replace(a_start, b_end - a_start, b + a);
  cursor_ = b_end;
}

// --- RawMode -------------------------------------------------------------------------------

Result<RawMode> RawMode::enable(int fd) {
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return os_error(errno).context("terminal settings");
  struct termios raw = t;
  // Without ICRNL Enter arrives as '\r', without ISIG Ctrl-C arrives as byte 3, and without ICANON
  // and ECHO each key comes at once and unechoed.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // read waits, without a time limit, for at least one byte.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Settings and descriptor are stored before the handlers go in and before the terminal changes,
  // so a signal at any point after that finds what to restore.
  g_saved = t;
  g_raw_fd.store(fd);
  // A held screen guard puts back the settings it saved, and the screen with them.
  if (!detail::screen_held())
    for (int s : {SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, restore_on_signal);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    g_raw_fd.store(-1);
    return os_error(e).context("terminal settings");
  }
  return RawMode(fd);
}

// The source is left with -1, so only one of the two restores the terminal.
RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  ::tcsetattr(fd_, TCSANOW, &g_saved);
  // Cleared once the terminal is back, so the handler no longer touches it; then the signals
  // return to the screen guard's handlers if one is held, else to their defaults.
  g_raw_fd.store(-1);
  if (detail::screen_held())
    detail::reinstall_screen_handlers();
  else
    for (int s : {SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, SIG_DFL);
}

// --- LineEditor ----------------------------------------------------------------------------

LineEditor::LineEditor(Options options) : options_(std::move(options)) {
  if (!options_.width) options_.width = default_width;
}

void LineEditor::add_history(std::string_view line) {
  // Blank lines and a repeat of the newest entry are not kept; an older duplicate is.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (!history_.empty() && history_.back() == line) return;
  history_.emplace_back(line);
  while (history_.size() > options_.history_limit) history_.erase(history_.begin());
}

// A file that cannot be read leaves the history as it is. Lines go through add_history, so its
// limit and its filters apply; a last line without a line break counts, and a trailing '\r' is
// dropped.
void LineEditor::load_history(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    add_history(line);
    pos = nl + 1;
  }
}

Result<void> LineEditor::save_history(const std::filesystem::path& path) const {
  std::string text;
  for (const std::string& h : history_) text += h + "\n";
  return write_file_atomic(path, text, FileMode::private_);
}

std::string LineEditor::render(std::string_view prompt, const Buffer& buffer, int columns) const {
  const auto& width = options_.width;
  const std::string& line = buffer.text();
  int prompt_w = text_width(prompt, width);
  // One column stays free so that the cursor after a full line does not wrap. With 80 columns and
  // a prompt of 2, 77 remain; a terminal narrower than the prompt still gets 1.
  int avail = std::max(1, columns - prompt_w - 1);
  // Scroll horizontally: drop characters on the left until the cursor fits.
  std::size_t first = 0;
  while (text_width(std::string_view(line).substr(first, buffer.cursor() - first), width) > avail) {
    std::size_t p = first;
    decode_at(line, p);
    first = p;
  }
  // Then keep only what fits on the right.
  std::size_t last = first;
  int used = 0;
  while (last < line.size()) {
    std::size_t p = last;
    int w = width(decode_at(line, p));
    if (used + w > avail) break;
    used += w;
    last = p;
  }
  std::string out = "\r";
  out += prompt;
  out.append(line, first, last - first);
  if (last == line.size() && options_.helper.hint) {
    if (auto h = options_.helper.hint(line, buffer.cursor()); h && !h->empty()) {
      // Only what fits after the line.
      std::string shown;
      // The hint is cut before it is highlighted, so escape sequences do not count as columns.
      int room = avail - used;
      for (std::size_t p = 0; p < h->size();) {
        std::size_t q = p;
        int w = width(decode_at(*h, q));
        if (w > room) break;
        room -= w;
        shown.append(*h, p, q - p);
        p = q;
      }
      if (!shown.empty())
        out += options_.colour && options_.helper.highlight_hint
                   ? options_.helper.highlight_hint(shown)
                   : shown;
    }
  }
  out += "\x1b[K";
  int col =
      prompt_w + text_width(std::string_view(line).substr(first, buffer.cursor() - first), width);
  out += "\r";
  // Column 0 needs no move, and a terminal takes a count of 0 as 1.
  if (col > 0) out += "\x1b[" + std::to_string(col) + "C";
  return out;
}

Result<ReadResult> LineEditor::read_line(std::string_view prompt) {
  if (!::isatty(0)) {
    write_all(prompt);
    std::string line;
    if (!std::getline(zelk::cli::in_stream(), line)) return ReadResult(Eof{});
    return ReadResult(std::move(line));
  }
  // The editor writes to the descriptor directly, so text still buffered in the stream must go out
  // first.
  zelk::cli::out_stream().flush();
  // raw restores the terminal when it goes out of scope, on every return below.
  auto raw = RawMode::enable(0);
  if (!raw) return raw.error();

  Buffer buf;
  // History browsing: index into history_ (size() = the line being typed).
  std::size_t hist_pos = history_.size();
  std::string typed;
  // Tab cycling.
  bool cycling = false;
  Completion comp;
  std::size_t comp_index = 0;
  std::string comp_text;
  std::size_t comp_cursor = 0;

  auto redraw = [&] { write_all(render(prompt, buf, terminal_columns())); };
  auto finish_line = [&] {
    // Draw the final line without its hint, then leave the terminal on a new line.
    Helper saved = options_.helper;
    options_.helper.hint = nullptr;
    buf.end();
    redraw();
    options_.helper = saved;
    write_all("\r\n");
  };
  auto recall = [&](std::size_t pos) {
    // The typed line is saved only when leaving it; edits to a recalled entry are lost on the next
    // recall. With three entries, Up from 3 saves the line and shows entry 2, and Down brings it
    // back.
    if (hist_pos == history_.size()) typed = buf.text();
    hist_pos = pos;
    buf.set(pos == history_.size() ? typed : history_[pos]);
  };

  redraw();
  for (;;) {
    auto got = read_byte();
    if (!got) return got.error();
    if (!*got) {
      write_all("\r\n");
      return ReadResult(Eof{});
    }
    unsigned char c = **got;
    // Any key but Tab ends the cycle, so the next Tab asks for fresh candidates.
    if (c != '\t') cycling = false;
    switch (c) {
      case '\r':
      case '\n':
        finish_line();
        return ReadResult(buf.text());
      case 3:  // Ctrl-C
        finish_line();
        return ReadResult(Interrupted{});
      case 4:  // Ctrl-D
        if (buf.text().empty()) {
          write_all("\r\n");
          return ReadResult(Eof{});
        }
        buf.del();
        break;
      case 1:
        buf.home();
        break;
      case 5:
        buf.end();
        break;
      case 2:
        buf.left();
        break;
      case 6:
        // At the end of the line this takes the whole hint, even where render had room for only
        // part of it.
        if (buf.cursor() == buf.text().size() && options_.helper.hint) {
          if (auto h = options_.helper.hint(buf.text(), buf.cursor())) buf.insert(*h);
        } else {
          buf.right();
        }
        break;
      case 8:
      case 127:
        buf.backspace();
        break;
      case 11:
        buf.kill_to_end();
        break;
      case 21:
        buf.kill_to_start();
        break;
      case 23:
        buf.kill_word_back();
        break;
      case 20:
        buf.transpose();
        break;
      case 12:
        write_all("\x1b[H\x1b[2J");
        break;
      case 18: {  // Ctrl-R: incremental search back through the history
        std::string query;
        std::optional<std::size_t> match;
        auto find = [&](std::size_t before) -> std::optional<std::size_t> {
          for (std::size_t i = before; i-- > 0;)
            if (history_[i].find(query) != std::string::npos) return i;
          return std::nullopt;
        };
        Helper saved = options_.helper;
        options_.helper.hint = nullptr;
        bool accept_line = false;
        for (bool searching = true; searching;) {
          Buffer shown;
          shown.set(match ? history_[*match] : std::string());
          const std::string label =
              (match || query.empty() ? "(reverse-i-search)`" : "(failed reverse-i-search)`") +
              query + "': ";
          write_all(render(label, shown, terminal_columns()));
          auto key = read_byte();
          if (!key) {
            options_.helper = saved;
            return key.error();
          }
          // End of input is treated as Ctrl-G: the search is left and the main loop reads again.
          const unsigned char k = *key ? **key : 7;
          if (k == 18) {
            if (match)
              if (auto older = find(*match)) match = older;
          } else if (k == 127 || k == 8) {
            while (!query.empty() && is_continuation(static_cast<unsigned char>(query.back())))
              query.pop_back();
            if (!query.empty()) query.pop_back();
            // A shorter query may match newer entries again, so the search restarts from the
            // newest.
            match = query.empty() ? std::nullopt : find(history_.size());
          } else if (k == 7 || k == 3) {  // Ctrl-G, Ctrl-C: leave the line as it was
            searching = false;
          } else if (k >= 0x20) {
            std::string ch(1, static_cast<char>(k));
            while (ch.size() < seq_len(k)) {
              auto more = read_byte();
              if (!more || !*more || !is_continuation(**more)) break;
              ch += static_cast<char>(**more);
            }
            query += ch;
            // The current match is tested again first with the longer query: at entry 4, find(5)
            // begins with 4.
            match = find(match ? *match + 1 : history_.size());
          } else {  // any other key takes the match; Enter also accepts the line
            if (match) {
              buf.set(history_[*match]);
              // The taken match now counts as the typed line, so Up starts from the newest entry
              // and saves it.
              hist_pos = history_.size();
            }
            accept_line = k == '\r' || k == '\n';
            searching = false;
          }
        }
        options_.helper = saved;
        if (accept_line) {
          finish_line();
          return ReadResult(buf.text());
        }
        break;
      }
      case 16:
        if (hist_pos > 0) recall(hist_pos - 1);
        break;
      case 14:
        if (hist_pos < history_.size()) recall(hist_pos + 1);
        break;
      case '\t': {
        if (!options_.helper.complete) {
          write_all("\a");
          break;
        }
        if (!cycling) {
          comp = options_.helper.complete(buf.text(), buf.cursor());
          // The replacement covers comp.start up to the cursor, so a start beyond the cursor is
          // refused.
          if (comp.candidates.empty() || comp.start > buf.cursor()) {
            write_all("\a");
            break;
          }
          cycling = true;
          comp_index = 0;
          comp_text = buf.text();
          comp_cursor = buf.cursor();
        } else {
          ++comp_index;
        }
        // Each candidate is put into the text as first typed, not into the previous candidate's.
        // For "he wo" with start 3 and cursor 5, "world" gives "he world" with the cursor at 8.
        std::string next = comp_text.substr(0, comp.start);
        if (comp_index < comp.candidates.size()) {
          next += comp.candidates[comp_index].replacement;
          std::size_t cur = next.size();
          next += comp_text.substr(comp_cursor);
          buf.set(next);
          while (buf.cursor() > cur) buf.left();
        } else {
          // Past the last candidate: back to what was typed.
          buf.set(comp_text);
          while (buf.cursor() > comp_cursor) buf.left();
          // The next Tab increments this to 0, the first candidate.
          comp_index = static_cast<std::size_t>(-1);
          write_all("\a");
        }
        break;
      }
      case 27: {  // escape sequences
        // This read waits, so Escape pressed alone takes effect together with the key after it.
        auto a = read_byte();
        if (!a) return a.error();
        if (!*a) break;
        unsigned char k = **a;
        if (k == 'b') {
          buf.word_left();
        } else if (k == 'f') {
          buf.word_right();
        } else if (k == '[' || k == 'O') {
          auto b = read_byte();
          if (!b) return b.error();
          if (!*b) break;
          unsigned char code = **b;
          if (code >= '0' && code <= '9') {
            // Collects the number up to '~', as in ESC [ 3 ~ for Delete; the length limit ends an
            // unterminated sequence.
            std::string num(1, static_cast<char>(code));
            for (;;) {
              auto d = read_byte();
              if (!d) return d.error();
              if (!*d) break;
              if (**d == '~') break;
              num += static_cast<char>(**d);
              if (num.size() > 8) break;
            }
            if (num == "3") buf.del();
            if (num == "1" || num == "7") buf.home();
            if (num == "4" || num == "8") buf.end();
          } else if (code == 'A') {
            if (hist_pos > 0) recall(hist_pos - 1);
          } else if (code == 'B') {
            if (hist_pos < history_.size()) recall(hist_pos + 1);
          } else if (code == 'C') {
            if (buf.cursor() == buf.text().size() && options_.helper.hint) {
              if (auto h = options_.helper.hint(buf.text(), buf.cursor())) buf.insert(*h);
            } else {
              buf.right();
            }
          } else if (code == 'D') {
            buf.left();
          } else if (code == 'H') {
            buf.home();
          } else if (code == 'F') {
            buf.end();
          }
        }
        break;
      }
      default: {
        // Unbound control bytes do nothing. The bytes of a longer character are gathered first, so
        // that the redraw does not show it half read.
        if (c < 0x20) break;
        std::string ch(1, static_cast<char>(c));
        std::size_t need = seq_len(c);
        while (ch.size() < need) {
          auto more = read_byte();
          if (!more) return more.error();
          if (!*more || !is_continuation(**more)) break;
          ch += static_cast<char>(**more);
        }
        buf.insert(ch);
      }
    }
    redraw();
  }
}

}  // namespace zelk::cli::line_editor
