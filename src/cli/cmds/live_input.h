#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::cli::line_editor {
class EventSource;
}

// The full-screen chat's input editor and screen model: a header on top, a scroll region
// with the conversation output, and an input area (rule, input line, rule, hint rows). This
// holds the editor's state, the row layout, text measuring, the output buffer with its
// wrapping, scrolling and selection highlight, the three faces of the input area, the full
// redraw and the key and mouse loop that reads one line.
namespace zelk::cli::cmds::live_input {

struct OutputEntry {
  enum class Kind : std::uint8_t { Text, Separator };
  Kind kind = Kind::Text;
  std::string text;  // may hold colour escapes and line breaks
  // The entry's visual lines at the width they were last wrapped at (entries never change
  // once added, so they are wrapped again only when the width changes).
  mutable std::vector<std::string> wrapped;
  mutable std::size_t wrapped_width = 0;
};

// Byte offset of the UTF-8 character boundary before / after `pos` in `s`.
std::size_t prev_boundary(std::string_view s, std::size_t pos);
std::size_t next_boundary(std::string_view s, std::size_t pos);
// The UTF-8 bytes of one code point.
std::string encode_utf8(char32_t c);

enum class SelectionKind : std::uint8_t { Char = 0, Word = 1, Line = 2, None = 3 };

// Ends of a selection: (visual line, display column) of the plain text; either may come first.
struct Selection {
  std::size_t anchor_line = 0;
  std::size_t anchor_col = 0;
  std::size_t head_line = 0;
  std::size_t head_col = 0;
  SelectionKind kind = SelectionKind::None;
};

// 1-based terminal rows; `hint_rows` is a count.
struct LiveLayout {
  std::size_t input_row = 0;
  std::size_t separator_row = 0;
  std::size_t scroll_top = 0;
  std::size_t scroll_bottom = 0;
  std::size_t hint_rows = 0;
  friend bool operator==(const LiveLayout&, const LiveLayout&) = default;
};

// Inline (no layout: the input line drawn on the current terminal line) or Full.
struct LiveScreen {
  std::optional<LiveLayout> full;
};

inline constexpr std::size_t kMaxOutput = 5000;
inline constexpr std::size_t kMaxHistory = 2000;

struct LiveInput {
  std::vector<std::string> history;  // oldest first
  std::filesystem::path history_path;
  std::deque<OutputEntry> output;  // oldest first, at most kMaxOutput
  std::vector<std::string> use_words;
  std::optional<std::chrono::steady_clock::time_point> last_click_at;
  std::uint16_t last_click_row = 0;
  std::uint16_t last_click_col = 0;
  std::uint8_t click_count = 0;
  Selection mouse_selection;
  std::size_t scroll = 0;
  bool dragging = false;
  // Where terminal events come from (shared with the key reader of a streamed call).
  std::shared_ptr<line_editor::EventSource> events;
};

// --- measuring -----------------------------------------------------------------------------

// Columns of one character: 2 in the East Asian wide ranges the chat uses, else 1.
int char_width(char32_t c);
// Escape sequences (ESC up to and including the next ASCII letter) count 0.
std::size_t display_width(std::string_view text);
// Cut to `max` columns ending in "..." (no escape handling).
std::string truncate_to_width(std::string_view text, std::size_t max);

// The terminal's columns (at least 20) and rows; 80 x 24 when the size cannot be read.
struct ScreenSize {
  std::size_t cols = 80;
  std::size_t rows = 24;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};
ScreenSize screen_size();
// Fixes the size the screen functions see (benchmarks and tests); none reads the terminal.
void set_screen_size_override(std::optional<ScreenSize> size);

// --- layout and output ---------------------------------------------------------------------

LiveLayout compute_layout(std::size_t header_rows, std::size_t hint_rows);
std::vector<std::string> wrap_output(const std::deque<OutputEntry>& entries, std::size_t width);
std::size_t max_scroll(const std::deque<OutputEntry>& entries, std::size_t top, std::size_t bottom);
void draw_output(std::string& buf, std::size_t top, std::size_t bottom,
                 const std::deque<OutputEntry>& entries, std::size_t scroll,
                 const Selection& selection);
// Sets the layout's scroll region and draws the editor's output into it.
void draw_output_region(std::string& buf, const LiveLayout& layout, const LiveInput& editor);
void redraw_output(LiveInput& editor, const LiveLayout& layout);
// 1-based screen row and column; the column of the result is 0-based.
std::optional<std::pair<std::size_t, std::size_t>> hit_test(const LiveInput& editor,
                                                            std::size_t top, std::size_t bottom,
                                                            std::size_t row, std::size_t col);
std::string visual_line_text(const std::deque<OutputEntry>& entries, std::size_t index);
void append_output(LiveInput& editor, std::string_view text);
void push_user_message(LiveInput& editor, std::string_view prompt, std::string_view text);
void clear_output(LiveInput& editor);
// Adds one entry as it is (the completion line of a call), keeping at most kMaxOutput.
void push_entry(LiveInput& editor, OutputEntry entry);
// Writes the last kMaxHistory entries (mode 600); failures are ignored.
void save_history(const LiveInput& editor);
// The non-empty lines of a history file (none when it cannot be read).
std::vector<std::string> load_history(const std::filesystem::path& path);
// The text of the selection over the output (empty when nothing is covered).
std::string selected_text(const std::deque<OutputEntry>& entries, const Selection& selection);

// --- input area ----------------------------------------------------------------------------

std::vector<std::string> hint_lines(std::string_view input, std::size_t cursor, std::size_t width,
                                    const std::vector<std::string>& use_words);
void draw_hint_rows(std::string& buf, std::size_t separator_row, std::size_t rows,
                    const std::vector<std::string>& lines);
void draw_input_area(std::string& buf, const LiveLayout& layout, std::string_view prompt,
                     std::string_view input, std::size_t cursor,
                     const std::vector<std::string>& use_words);
void draw_steer_area(std::string& buf, const LiveLayout& layout, std::string_view prompt,
                     std::string_view steer, std::size_t cursor);
void draw_busy_area(std::string& buf, const LiveLayout& layout, std::string_view prompt);
void redraw_input(const LiveScreen& screen, std::string_view prompt, std::string_view input,
                  std::size_t cursor, const std::vector<std::string>& use_words);
void place_cursor(std::string_view prompt, std::string_view input, std::size_t cursor);

// The header's lines, asked for at every full redraw.
using HeaderSource = std::function<std::vector<std::string>()>;

// Composes the full redraw into `buf` (and updates `screen`); `redraw_screen` writes it.
void compose_screen(std::string& buf, const HeaderSource& header, std::size_t header_rows,
                    LiveScreen& screen, bool resized, std::string_view prompt,
                    std::string_view input, std::size_t cursor, const LiveInput& editor);
void redraw_screen(const HeaderSource& header, std::size_t header_rows, LiveScreen& screen,
                   bool resized, std::string_view prompt, std::string_view input,
                   std::size_t cursor, const LiveInput& editor);

// --- completion ----------------------------------------------------------------------------

struct CompletionAction {
  enum class Kind : std::uint8_t { Replace, Show, NoMatch };
  Kind kind = Kind::NoMatch;
  std::size_t start = 0;
  std::string text;
  bool add_space = false;
  std::vector<std::string> candidates;
};
CompletionAction resolve_completion(std::vector<std::string> candidates, std::size_t start,
                                    std::size_t cursor);

// --- reading -------------------------------------------------------------------------------

struct ReadOutcome {
  enum class Kind : std::uint8_t { Submitted, Interrupted, Eof };
  Kind kind = Kind::Eof;
  std::string text;
};

// Edits one line until it is submitted, interrupted or input ends (raw mode and mouse
// reporting are the caller's).
ReadOutcome read_input(LiveInput& editor, std::string_view prompt, const HeaderSource& header,
                       std::size_t header_rows, LiveScreen& screen);

// Writes to standard output in one piece and flushes.
void write_out(std::string_view text);

}  // namespace zelk::cli::cmds::live_input
