#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.h"

// The terminal as the full-screen chat uses it: one source of decoded events (keys with
// their modifiers, SGR mouse reports, window changes, focus and bracketed paste) read from
// a raw terminal, the terminal's size, and a guard that puts the screen and the terminal's
// settings back on every way out, signals included.
namespace zelk::cli::line_editor {

enum class Key : std::uint8_t {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Esc,
  Function,
};

// Modifier bits; a set is compared as a whole.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kCtrl = 4;

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;  // the character of Key::Char (a lower-case letter with Ctrl), or the F number
  std::uint8_t mods = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t {
  Down,
  Up,
  Drag,
  Moved,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight
};
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Down;
  MouseButton button = MouseButton::Left;
  std::uint16_t col = 0;  // 0-based
  std::uint16_t row = 0;  // 0-based
  std::uint8_t mods = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct ResizeEvent {
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};
struct FocusEvent {
  bool gained = true;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};
struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, FocusEvent, PasteEvent>;

// Turns terminal input bytes into events. Kept apart from the descriptor so that it can be
// driven by tests and benchmarks.
class Decoder {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete event. An escape sequence or UTF-8 character still incomplete waits for
  // more bytes, unless `timed_out` says none came in time: a lone ESC is then the Esc key and
  // other broken input is dropped.
  std::optional<Event> next(bool timed_out = false);
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
};

// Columns and rows of the terminal on standard output (else standard input); none when
// neither is a terminal or the size reads as zero.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size();

// Events of the terminal on a descriptor (standard input by default). Window changes
// arrive through a self-pipe written by the SIGWINCH handler, so a wait wakes at once.
// One reader at a time; it may be handed between threads.
class EventSource {
 public:
  explicit EventSource(int fd = 0);
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Waits up to `timeout` for one event; none when none came. Fails when the terminal cannot
  // be polled or read, or its input ended.
  Result<std::optional<Event>> poll(std::chrono::milliseconds timeout);

 private:
  int fd_;
  Decoder decoder_;
};

// Puts the terminal back when the full screen ends: the settings it had when the guard was
// made, and `restore` (bytes such as "reset the scroll region, mouse reporting off") written
// to standard output. Runs on destruction and on SIGTERM, SIGHUP, SIGINT and SIGQUIT while
// held (the signal is then raised again with its default action). One guard at a time.
class ScreenGuard {
 public:
  ScreenGuard(int fd, std::string_view restore);
  ScreenGuard(const ScreenGuard&) = delete;
  ScreenGuard& operator=(const ScreenGuard&) = delete;
  ~ScreenGuard();

 private:
  bool armed_ = false;
};

namespace detail {
// Whether a ScreenGuard is held (raw mode then leaves the signals to it).
bool screen_held();
void reinstall_screen_handlers();
}  // namespace detail

}  // namespace zelk::cli::line_editor
