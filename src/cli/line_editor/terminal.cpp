/*
 * Turns the raw bytes of a terminal into key, mouse, paste, focus and resize events, and puts the
 * terminal back as it was when a full-screen session ends or is killed by a signal. Bytes read by
 * EventSource::poll are fed to the Decoder, which hands out one event per call and keeps an
 * unfinished sequence until more bytes or a timeout settle it. Window size changes arrive by a
 * signal handler that writes to a pipe watched by the same poll. ScreenGuard shares its saved
 * settings and restore bytes with its signal handler through globals, because a handler receives
 * nothing but the signal number.
 */
#include "cli/line_editor/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::cli::line_editor {

namespace {

// --- decoding ----------------------------------------------------------------------------

std::size_t utf8_len(unsigned char lead) {
  // The count of leading one bits gives the length: 0xC3 is 110 00011, so shifting by 5 leaves 0x6
  // and the character takes 2 bytes.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;  // not a lead byte
}

// Needs exactly one whole character whose continuation bytes are already checked. For C3 A9 the
// lead gives 0x03, and (0x03 << 6) | 0x29 is 0xE9.
char32_t utf8_value(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  char32_t cp = s.size() == 1   ? lead
                : s.size() == 2 ? (lead & 0x1F)
                : s.size() == 3 ? (lead & 0x0F)
                                : (lead & 0x07);
  for (std::size_t i = 1; i < s.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Modifier bits from the xterm parameter (1 + shift + 2 alt + 4 ctrl).
std::uint8_t xterm_mods(int param) {
  // The parameter is offset by one, so 5 gives bits 4 (Ctrl) and 6 gives bits 5 (Shift and Ctrl).
  // A missing parameter arrives as 0 and means no modifiers.
  if (param < 2) return 0;
  const int bits = param - 1;
  std::uint8_t m = 0;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kCtrl;
  return m;
}

// Always returns at least one element, which lets callers read v[0] unchecked. Empty fields count
// as 0: "1;5" gives {1, 5}, ";5" gives {0, 5} and "" gives {0}.
std::vector<int> csi_params(std::string_view p) {
  std::vector<int> out;
  int cur = -1;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      // Capped at each digit, so a long run of digits from the terminal cannot overflow the int.
      if (cur > 100000) cur = 100000;
    } else if (c == ';' || c == ':') {
      out.push_back(cur < 0 ? 0 : cur);
      cur = -1;
    }
  }
  out.push_back(cur < 0 ? 0 : cur);
  return out;
}

std::optional<Event> control_key(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return KeyEvent{Key::Enter, 0, 0};
    case '\t':
      return KeyEvent{Key::Tab, 0, 0};
    case 0x7F:
    case 0x08:
      return KeyEvent{Key::Backspace, 0, 0};
    case 0:
      return KeyEvent{Key::Char, U' ', kCtrl};
    default:
      // Enter, Tab and Backspace were matched above, so their Ctrl-letter twins never get here.
      // Byte 0x03 becomes 'a' + 3 - 1, which is Ctrl-C.
      if (c < 0x1B) return KeyEvent{Key::Char, static_cast<char32_t>('a' + c - 1), kCtrl};
      if (c < 0x20) return KeyEvent{Key::Char, static_cast<char32_t>('4' + c - 0x1C), kCtrl};
      return std::nullopt;
  }
}

// Maps one complete sequence, already cut into parameters and final byte, to an event. An empty
// result means the sequence is unknown, and Decoder::next then skips it.
std::optional<Event> csi_event(std::string_view params, char final_byte) {
  if (!params.empty() && params.front() == '<' && (final_byte == 'M' || final_byte == 'm')) {
    const std::vector<int> v = csi_params(params.substr(1));
    if (v.size() < 3) return std::nullopt;
    // The low two bits pick the button, 4, 8 and 16 are modifiers, 32 marks motion and 64 the
    // wheel. So 34 is a drag with the right button, 35 is movement with none held, and 80 is Ctrl
    // with wheel up.
    const int cb = v[0];
    MouseEvent m;
    // The terminal counts cells from 1 and events count from 0. The clamp is needed because
    // csi_params lets through values up to 100000, more than 16 bits hold.
    m.col = static_cast<std::uint16_t>(v[1] > 0 ? std::min(v[1] - 1, 65535) : 0);
    m.row = static_cast<std::uint16_t>(v[2] > 0 ? std::min(v[2] - 1, 65535) : 0);
    if (cb & 4) m.mods |= kShift;
    if (cb & 8) m.mods |= kAlt;
    if (cb & 16) m.mods |= kCtrl;
    const int low = cb & 3;
    if (cb & 64) {
      m.button = MouseButton::None;
      m.kind = low == 0   ? MouseKind::WheelUp
               : low == 1 ? MouseKind::WheelDown
               : low == 2 ? MouseKind::WheelLeft
                          : MouseKind::WheelRight;
      return m;
    }
    m.button = low == 0   ? MouseButton::Left
               : low == 1 ? MouseButton::Middle
               : low == 2 ? MouseButton::Right
                          : MouseButton::None;
    if (cb & 32)
      m.kind = m.button == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
    else
      m.kind = final_byte == 'm' ? MouseKind::Up : MouseKind::Down;
    return m;
  }
  const std::vector<int> v = csi_params(params);
  // The modifier is the second parameter: "1;5" with final byte C is Ctrl-Right.
  const std::uint8_t mods = xterm_mods(v.size() > 1 ? v[1] : 0);
  switch (final_byte) {
    case 'A':
      return KeyEvent{Key::Up, 0, mods};
    case 'B':
      return KeyEvent{Key::Down, 0, mods};
    case 'C':
      return KeyEvent{Key::Right, 0, mods};
    case 'D':
      return KeyEvent{Key::Left, 0, mods};
    case 'H':
      return KeyEvent{Key::Home, 0, mods};
    case 'F':
      return KeyEvent{Key::End, 0, mods};
    case 'Z':
      return KeyEvent{Key::BackTab, 0, kShift};
    case 'I':
      return FocusEvent{true};
    case 'O':
      return FocusEvent{false};
    case 'P':
      return KeyEvent{Key::Function, 1, mods};
    case 'Q':
      return KeyEvent{Key::Function, 2, mods};
    case 'R':
      return KeyEvent{Key::Function, 3, mods};
    case 'S':
      return KeyEvent{Key::Function, 4, mods};
    case '~':
      switch (v[0]) {
        case 1:
        case 7:
          return KeyEvent{Key::Home, 0, mods};
        case 2:
          return KeyEvent{Key::Insert, 0, mods};
        case 3:
          return KeyEvent{Key::Delete, 0, mods};
        case 4:
        case 8:
          return KeyEvent{Key::End, 0, mods};
        case 5:
          return KeyEvent{Key::PageUp, 0, mods};
        case 6:
          return KeyEvent{Key::PageDown, 0, mods};
        default:
          if (v[0] >= 11 && v[0] <= 34)
            return KeyEvent{Key::Function, static_cast<char32_t>(v[0]), mods};
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// --- signals -------------------------------------------------------------------------------

int g_winch_pipe[2] = {-1, -1};
std::once_flag g_winch_once;

extern "C" void on_winch(int) {
  // The handler can run between a failed call and the check of its errno, so the value must
  // survive the write below.
  const int saved = errno;
  if (g_winch_pipe[1] >= 0) {
    const char b = 1;
    // A failed write on a full pipe loses nothing, since the bytes already waiting there will
    // produce a resize event.
    [[maybe_unused]] auto n = ::write(g_winch_pipe[1], &b, 1);
  }
  errno = saved;
}

void install_winch() {
  std::call_once(g_winch_once, [] {
    // Without a pipe the handler is not installed, both ends stay -1, and poll watches the
    // terminal alone.
    if (::pipe(g_winch_pipe) != 0) return;
    // Non-blocking on both ends: the handler must not stall in write, and the draining loop in
    // poll must stop once the pipe is empty.
    for (int fd : g_winch_pipe) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
}

// Holds valid settings only while g_screen_fd is not negative.
struct termios g_screen_termios;
std::atomic<int> g_screen_fd{-1};
char g_restore[256];
std::atomic<std::size_t> g_restore_len{0};
constexpr int kScreenSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Runs inside a signal handler too, so it uses nothing but atomics and write. Short writes are
// continued, and an error other than EINTR ends the attempt.
void write_restore() {
  const std::size_t n = g_restore_len.load();
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(1, g_restore + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

extern "C" void on_screen_signal(int signo) {
  write_restore();
  const int fd = g_screen_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_screen_termios);
  // The default action must be back before the raise, or the signal would enter this handler again
  // instead of ending the process.
  std::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace

namespace detail {

// Either half is enough: the restore bytes are kept even when the descriptor's settings could not
// be read.
bool screen_held() {
  return g_screen_fd.load() >= 0 || g_restore_len.load() > 0;
}

void reinstall_screen_handlers() {
  for (int s : kScreenSignals) std::signal(s, on_screen_signal);
}

}  // namespace detail

// --- Decoder -------------------------------------------------------------------------------

std::optional<Event> Decoder::next(bool timed_out) {
  // An empty result means that more bytes are needed or nothing is buffered. With timed_out set,
  // no more bytes are expected, so an unfinished sequence is settled with what is there.
  while (!buf_.empty()) {
    const auto c = static_cast<unsigned char>(buf_[0]);
    if (c == 0x1B) {
      if (buf_.size() == 1) {
        if (!timed_out) return std::nullopt;
        buf_.clear();
        return KeyEvent{Key::Esc, 0, 0};
      }
      const char second = buf_[1];
      if (second == '[') {
        // Parameter bytes, intermediate bytes, one final byte.
        std::size_t i = 2;
        while (i < buf_.size() && static_cast<unsigned char>(buf_[i]) >= 0x30 &&
               static_cast<unsigned char>(buf_[i]) <= 0x3F)
          ++i;
        while (i < buf_.size() && static_cast<unsigned char>(buf_[i]) >= 0x20 &&
               static_cast<unsigned char>(buf_[i]) <= 0x2F)
          ++i;
        if (i >= buf_.size()) {
          if (!timed_out) return std::nullopt;
          buf_.clear();
          return KeyEvent{Key::Esc, 0, 0};
        }
        const auto final_byte = static_cast<unsigned char>(buf_[i]);
        const std::string params = buf_.substr(2, i - 2);
        if (final_byte < 0x40 || final_byte > 0x7E) {  // not a sequence after all
          // Only the escape byte is dropped, so the bytes after it are decoded again as ordinary
          // input.
          buf_.erase(0, 1);
          return KeyEvent{Key::Esc, 0, 0};
        }
        if (final_byte == '~' && params == "200") {  // bracketed paste up to ESC [ 201 ~
          const std::size_t end = buf_.find("\x1b[201~", i + 1);
          if (end == std::string::npos) {
            if (!timed_out) return std::nullopt;
            PasteEvent p{buf_.substr(i + 1)};
            buf_.clear();
            return p;
          }
          // For ESC [200~hi ESC [201~ without the spaces, i is 5 and end is 8, so 2 bytes are
          // taken from offset 6. The closing marker is 6 bytes long, so 14 bytes are removed in
          // all.
          PasteEvent p{buf_.substr(i + 1, end - i - 1)};
          buf_.erase(0, end + 6);
          return p;
        }
        // Removed before it is interpreted, so an unknown sequence vanishes whole instead of
        // leaking its parameters into the text.
        buf_.erase(0, i + 1);
        if (auto e = csi_event(params, static_cast<char>(final_byte))) return e;
        continue;
      }
      if (second == 'O') {
        if (buf_.size() < 3) {
          // ESC O starts some key sequences but is also what Alt-O sends; only the timeout tells
          // them apart.
          if (!timed_out) return std::nullopt;
          buf_.erase(0, 2);
          return KeyEvent{Key::Char, U'O', kAlt};
        }
        const char f = buf_[2];
        buf_.erase(0, 3);
        if (auto e = csi_event("", f)) return e;
        continue;
      }
      if (second == 0x1B) {
        // The second escape stays buffered because it may start a sequence of its own.
        buf_.erase(0, 1);
        return KeyEvent{Key::Esc, 0, 0};
      }
      // Alt together with a key.
      buf_.erase(0, 1);
      std::optional<Event> inner = next(timed_out);
      if (!inner) {
        // The escape goes back in front so that the next call sees the Alt prefix again once the
        // rest of the key has arrived.
        buf_.insert(0, 1, '\x1b');
        return std::nullopt;
      }
      if (auto* k = std::get_if<KeyEvent>(&*inner)) k->mods |= kAlt;
      return inner;
    }
    if (c < 0x20 || c == 0x7F) {
      buf_.erase(0, 1);
      if (auto e = control_key(c)) return e;
      continue;
    }
    const std::size_t n = utf8_len(c);
    if (n == 0) {
      buf_.erase(0, 1);
      continue;
    }
    if (buf_.size() < n) {
      if (!timed_out) return std::nullopt;
      buf_.clear();
      return std::nullopt;
    }
    bool valid = true;
    for (std::size_t i = 1; i < n; ++i)
      if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) valid = false;
    if (!valid) {
      // Drops the lead byte alone, so a valid character after it survives: C3 41 still yields 'A'.
      buf_.erase(0, 1);
      continue;
    }
    const char32_t cp = utf8_value(std::string_view(buf_).substr(0, n));
    buf_.erase(0, n);
    return KeyEvent{Key::Char, cp, 0};
  }
  return std::nullopt;
}

// --- size ----------------------------------------------------------------------------------

std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size() {
  // Standard output is asked first, then standard input, so the size is still found when output is
  // redirected.
  for (int fd : {1, 0}) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
      return std::make_pair(static_cast<std::uint16_t>(ws.ws_col),
                            static_cast<std::uint16_t>(ws.ws_row));
  }
  return std::nullopt;
}

// --- EventSource ---------------------------------------------------------------------------

EventSource::EventSource(int fd) : fd_(fd) {
  install_winch();
}

Result<std::optional<Event>> EventSource::poll(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // One read can bring several events, so those already buffered are handed out before waiting
  // again.
  if (auto e = decoder_.next()) return std::optional<Event>(std::move(*e));
  const auto deadline = clock::now() + timeout;
  // A started escape sequence gets a short grace period before it counts as the Esc key.
  constexpr auto kEscWait = std::chrono::milliseconds(30);
  for (;;) {
    const bool partial = !decoder_.empty();
    auto wait_until = partial ? std::min(deadline, clock::now() + kEscWait) : deadline;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - clock::now());
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
    const int nfds = g_winch_pipe[0] >= 0 ? 2 : 1;
    // A deadline already passed would give a negative timeout, which makes poll wait without
    // limit, hence the floor of 0.
    const int r = ::poll(fds, nfds, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r < 0) {
      // The deadline is fixed outside the loop, so interruptions do not lengthen the total wait.
      if (errno == EINTR) continue;
      return os_error(errno).context("poll terminal");
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      char drain[64];
      // Emptying the pipe merges a burst of size changes into one event. Terminal input that is
      // ready as well stays unread until the next call.
      while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
      }
      return std::optional<Event>(ResizeEvent{});
    }
    // Hang-up and error also lead to the read, which reports them; otherwise the loop would spin
    // on a descriptor that stays ready.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[4096];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return os_error(errno).context("read terminal");
      }
      if (n == 0) return Error("read terminal: end of input");
      decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
      if (auto e = decoder_.next()) return std::optional<Event>(std::move(*e));
      continue;
    }
    if (r == 0) {
      if (partial) {
        if (auto e = decoder_.next(true)) return std::optional<Event>(std::move(*e));
        // The timeout may have discarded a cut-off character without producing an event, so the
        // rest of the caller's time is still waited out.
        if (clock::now() < deadline) continue;
      }
      // Checked again because the wait was rounded down to whole milliseconds and poll can return
      // just before the deadline.
      if (clock::now() >= deadline) return std::optional<Event>();
    }
  }
}

// --- ScreenGuard ---------------------------------------------------------------------------

ScreenGuard::ScreenGuard(int fd, std::string_view restore) {
  // At most 256 bytes are kept. The saved state is process-wide, so a second live guard would
  // overwrite that of the first.
  const std::size_t n = std::min(restore.size(), sizeof g_restore);
  std::memcpy(g_restore, restore.data(), n);
  // The length is published after the copy, so a handler that runs in between never writes bytes
  // not yet in place. The descriptor below likewise follows its settings.
  g_restore_len.store(n);
  if (::tcgetattr(fd, &g_screen_termios) == 0) g_screen_fd.store(fd);
  detail::reinstall_screen_handlers();
  armed_ = true;
}

ScreenGuard::~ScreenGuard() {
  if (!armed_) return;
  for (int s : kScreenSignals) std::signal(s, SIG_DFL);
  write_restore();
  // Clearing the descriptor here and the length below makes screen_held false again.
  const int fd = g_screen_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_screen_termios);
  g_restore_len.store(0);
}

}  // namespace zelk::cli::line_editor
