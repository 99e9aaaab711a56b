#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

// A small line editor for a raw terminal: Emacs keys, an in-memory history kept in a file,
// Tab completion that cycles through candidates, and a hint drawn after the line. The line
// REPL and the full-screen chat read their input through it. Display widths of characters
// come from a function given by the caller (terminal cells per code point).
namespace zelk::cli::line_editor {

// Terminal cells that one code point takes: 0 for combining marks and controls, 2 for wide
// East Asian characters, else 1.
int default_width(char32_t cp);

// Display width of UTF-8 text under a width function (invalid bytes count one cell each).
int text_width(std::string_view text, const std::function<int(char32_t)>& width);

struct Candidate {
  std::string display;      // shown when candidates are listed
  std::string replacement;  // put in place of the text from `start` to the cursor
};

struct Completion {
  std::size_t start = 0;  // byte offset into the line
  std::vector<Candidate> candidates;
};

// What the editor asks about the line being edited. `cursor` is a byte offset on a
// character boundary.
struct Helper {
  std::function<Completion(std::string_view line, std::size_t cursor)> complete;
  std::function<std::optional<std::string>(std::string_view line, std::size_t cursor)> hint;
  // The text drawn for a hint when drawing in colour.
  std::function<std::string(std::string_view hint)> highlight_hint;
};

struct Options {
  std::size_t history_limit = 100;
  std::function<int(char32_t)> width = default_width;
  Helper helper;
  bool colour = true;
};

// Outcomes of one read besides an accepted line.
struct Eof {};          // Ctrl-D on an empty line, or end of input
struct Interrupted {};  // Ctrl-C
using ReadResult = std::variant<std::string, Eof, Interrupted>;

// Pure editing state, kept apart from the terminal so that it can be driven by tests.
class Buffer {
 public:
  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  void set(std::string text);  // cursor to the end
  void insert(std::string_view s);
  void backspace();
  void del();
  void left();
  void right();
  void home() { cursor_ = 0; }
  void end() { cursor_ = text_.size(); }
  void word_left();
  void word_right();
  void kill_to_end();
  void kill_to_start();
  void kill_word_back();
  void transpose();

 private:
  std::string text_;
  std::size_t cursor_ = 0;
};

class LineEditor {
 public:
  explicit LineEditor(Options options = {});

  // Shows `prompt` and edits one line. Standard input that is not a terminal is read a line
  // at a time without editing. An I/O failure is an error.
  Result<ReadResult> read_line(std::string_view prompt);

  // History: at most `history_limit` entries, oldest dropped first; a line equal to the
  // last entry is not added again; blank lines are never added.
  void add_history(std::string_view line);
  const std::vector<std::string>& history() const { return history_; }
  // One entry per line. A missing or unreadable file leaves the history as it is.
  void load_history(const std::filesystem::path& path);
  // Replaces the file (mode 600 from its creation) with the last entries.
  Result<void> save_history(const std::filesystem::path& path) const;

  // The bytes that redraw a line (exposed for tests): the prompt, the visible part of the
  // line, the hint, clearing to the end of the screen line and the cursor placed.
  std::string render(std::string_view prompt, const Buffer& buffer, int columns) const;

 private:
  Options options_;
  std::vector<std::string> history_;
};

// Restores the terminal's settings on every way out of scope, and on SIGTERM, SIGHUP and
// SIGQUIT while it is held (the signal is then raised again with its default action).
class RawMode {
 public:
  // Fails when the descriptor is not a terminal or its settings cannot be changed.
  static Result<RawMode> enable(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zelk::cli::line_editor
