/*
 * Runs the interactive terminal prompt: it turns key, mouse and resize events into edits of a
 * UTF-8 line, with scrollable output above it. read_input owns the line and cursor, LiveInput
 * carries output, scroll, selection and history between calls, and LiveScreen remembers the layout
 * last drawn. Output entries are wrapped to the screen width into visual lines, the unit that
 * scrolling, hit tests and selections count in. Drawing functions append to a buffer that
 * write_out sends in one go. Terminal rows are 1-based, visual lines and text columns 0-based.
 */
#include "cli/cmds/live_input.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "agent/text_util.h"
#include "cli/cmds/selection.h"
#include "cli/cmds/slash_commands.h"
#include "cli/line_editor/terminal.h"
#include "core/files.h"

namespace zelk::cli::cmds::live_input {

namespace le = zelk::cli::line_editor;
namespace sc = zelk::cli::cmds::slash_commands;

namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kSelOn = "\x1b[48;5;238m";
// Resets just the background colour, whereas kReset ends all attributes.
constexpr const char* kSelOff = "\x1b[49m";

// Guards g_size_override, which screen_size copies out under the lock.
std::mutex g_size_mutex;
std::optional<ScreenSize> g_size_override;

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The byte length of the escape sequence at `i` (ESC up to and including an ASCII letter).
std::size_t escape_len(std::string_view s, std::size_t i) {
  // The bracket, digits and semicolons are passed over up to the first letter, so "\x1b[2K" gives
  // 4. An unfinished sequence runs to the end of the text, and callers then stop there.
  std::size_t j = i + 1;
  while (j < s.size() && !ascii_letter(s[j])) ++j;
  return j < s.size() ? j + 1 - i : s.size() - i;
}

std::string row_at(std::size_t row) {
  return "\x1b[" + std::to_string(row) + ";1H";
}

std::string rule_line(std::size_t row, std::size_t width) {
  std::string s = row_at(row) + "\x1b[2K" + kDim;
  // The line character takes three bytes in UTF-8; the extra 8 leave room for the reset.
  s.reserve(s.size() + width * 3 + 8);
  for (std::size_t i = 0; i < width; ++i) s += "─";
  return s + kReset;
}

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  for (std::string_view rest = s; !rest.empty();) {
    const std::size_t at = s.size() - rest.size();
    const char32_t c = agent::next_code_point(rest);
    if (!agent::is_unicode_space(c)) {
      b = at;
      break;
    }
    // Moves the start to the end of the text as long as only white space has been seen, so that
    // blank text is recognised after the loop.
    b = s.size();
  }
  if (b == s.size()) return {};
  // Back from the end over white space.
  std::size_t last_non_space_end = b;
  // Decodes forwards and remembers where the last character that is not white space ended, because
  // multi-byte characters are read from their lead byte. For "a b " the end becomes 3.
  for (std::string_view rest = s.substr(b); !rest.empty();) {
    const char32_t c = agent::next_code_point(rest);
    if (!agent::is_unicode_space(c)) last_non_space_end = s.size() - rest.size();
  }
  e = last_non_space_end;
  return std::string(s.substr(b, e - b));
}

// First shown visual line and the row it goes to, for a region of rows [top, bottom].
struct Window {
  // An index into the visual lines, with end exclusive; first_row below is a terminal row.
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t first_row = 0;
};

Window visible_window(std::size_t n, std::size_t top, std::size_t bottom, std::size_t scroll) {
  const std::size_t h = bottom >= top ? bottom - top + 1 : 1;
  const std::size_t m = n > h ? n - h : 0;
  // Clamping here means a scroll value left over from longer output or a smaller screen still
  // shows a full window.
  const std::size_t o = std::min(scroll, m);
  Window w;
  w.first = m - o;
  w.end = std::min(n, w.first + h);
  const std::size_t shown = w.end - w.first;
  w.first_row = shown == h ? top : bottom + 1 - shown;
  return w;
}

// Removing old entries shifts the visual line numbers, which is why the functions that call this
// reset the scroll and the selection first.
void trim_output(LiveInput& editor) {
  while (editor.output.size() > kMaxOutput) editor.output.pop_front();
}

// A line with the selected columns [s, e) on a grey background.
std::string highlight(std::string_view plain, std::size_t s, std::size_t e) {
  // Works on text without escape sequences, since columns are counted from the code points. The
  // colour codes are written where the selection begins and ends, not around each character.
  std::string out;
  bool on = false;
  std::size_t c = 0;
  for (std::string_view rest = plain; !rest.empty();) {
    const std::size_t at = plain.size() - rest.size();
    const char32_t cp = agent::next_code_point(rest);
    const std::size_t len = plain.size() - rest.size() - at;
    const bool inside = c >= s && c < e;
    if (inside && !on) {
      out += kSelOn;
      on = true;
    } else if (!inside && on) {
      out += kSelOff;
      on = false;
    }
    out.append(plain.substr(at, len));
    c += static_cast<std::size_t>(char_width(cp));
  }
  if (on) out += kSelOff;
  return out;
}

// Pairs compare by line first and then by column. Dragging upwards from (7, 3) to (5, 10)
// therefore gives the start (5, 10) and the end (7, 3).
std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>> ordered(
    const Selection& sel) {
  std::pair<std::size_t, std::size_t> a{sel.anchor_line, sel.anchor_col};
  std::pair<std::size_t, std::size_t> b{sel.head_line, sel.head_col};
  if (b < a) std::swap(a, b);
  return {a, b};
}

// One row less than the region, so that a line of the old page stays in view; rows 5 to 24 give
// 19. At least 1, so that a page key still moves.
std::size_t page_of(const LiveLayout& l) {
  return std::max<std::size_t>(1,
                               l.scroll_bottom > l.scroll_top ? l.scroll_bottom - l.scroll_top : 0);
}

}  // namespace

// Steps back over continuation bytes (10xxxxxx) to a lead byte, so the cursor does not land inside
// a character. After "a中", position 4 goes to 1.
std::size_t prev_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// At the end it returns the size unchanged; resolve_completion takes an unchanged position as the
// end of its text.
std::size_t next_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Example with three bytes: U+4E2D becomes E4 B8 AD, that is 4 bits, 6 bits and 6 bits behind
// their markers.
std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// --- measuring -----------------------------------------------------------------------------

int char_width(char32_t c) {
  // The listed ranges take two columns, such as U+4E2D in 0x2E80 to 0xA4CF; other code points
  // count as one. Wrapping, cursor placement and highlighting depend on this function, so a change
  // here affects them together.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                 (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                 (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE6F) ||
                 (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6)
             ? 2
             : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Escape sequences take no columns, so coloured prompts and lines measure as they appear.
    if (text[i] == '\x1b') {
      i += escape_len(text, i);
      continue;
    }
    std::string_view rest = text.substr(i);
    const char32_t cp = agent::next_code_point(rest);
    // next_code_point shortens rest by the bytes it read, and the new position follows from what
    // is left.
    i = text.size() - rest.size();
    w += static_cast<std::size_t>(char_width(cp));
  }
  return w;
}

std::string truncate_to_width(std::string_view text, std::size_t max) {
  if (display_width(text) <= max) return std::string(text);
  // Three columns are kept for the dots: with max 10, up to 7 columns of text remain. The loop
  // counts escape bytes as characters, so text that may be cut should be plain.
  const std::size_t limit = max >= 3 ? max - 3 : 0;
  std::string out;
  std::size_t used = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t at = text.size() - rest.size();
    const char32_t cp = agent::next_code_point(rest);
    const std::size_t w = static_cast<std::size_t>(char_width(cp));
    if (used + w > limit) break;
    used += w;
    out.append(text.substr(at, text.size() - rest.size() - at));
  }
  return out + "...";
}

ScreenSize screen_size() {
  {
    std::lock_guard g(g_size_mutex);
    // The override wins over the real terminal, and it is used as given, without the minimum width
    // below.
    if (g_size_override) return *g_size_override;
  }
  ScreenSize s;
  if (auto t = le::terminal_size()) {
    // The floor of 20 columns also keeps a later size.cols - 2 from wrapping below zero. If the
    // size cannot be read, the defaults of ScreenSize stay.
    s.cols = std::max<std::size_t>(t->first, 20);
    s.rows = t->second;
  }
  return s;
}

void set_screen_size_override(std::optional<ScreenSize> size) {
  std::lock_guard g(g_size_mutex);
  g_size_override = size;
}

void write_out(std::string_view text) {
  // The write below bypasses stdio, so text still in its buffer would otherwise appear after this
  // text.
  std::fflush(stdout);
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    // An interrupted write is tried again and a partial one continues with the rest; on another
    // error the remaining text is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// --- layout and output ---------------------------------------------------------------------

LiveLayout compute_layout(std::size_t header_rows, std::size_t hint_rows) {
  // With 40 rows, 3 header rows and 5 hint rows, the separator is row 31, the input row 32 and the
  // output rows 4 to 30. The second rule is then row 33 and the hints rows 34 to 38. A smaller
  // terminal is treated as if it had header + hints + 8 rows, so the subtraction below cannot go
  // under zero.
  const std::size_t r = std::max(screen_size().rows, header_rows + hint_rows + 8);
  std::size_t d = r - hint_rows - 4;
  // Leaves at least five output rows between the header and the separator.
  d = std::max(d, header_rows + 6);
  LiveLayout l;
  l.separator_row = d;
  l.input_row = d + 1;
  l.scroll_top = header_rows + 1;
  l.scroll_bottom = std::max(d - 1, header_rows + 1);
  l.hint_rows = hint_rows;
  return l;
}

namespace {

// The visual lines of one entry at a width.
void wrap_entry(const OutputEntry& e, std::size_t width, std::vector<std::string>& lines) {
  if (e.kind == OutputEntry::Kind::Separator) {
    std::string sep = kDim;
    for (std::size_t i = 0; i < width; ++i) sep += "─";
    lines.push_back(sep + kReset);
    return;
  }
  std::string_view text = e.text;
  // One pass per line of the text. Empty text, or the part after a final line break, still yields
  // one empty visual line, so an entry has at least one.
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view piece = text.substr(0, nl);
    std::string cur;
    std::size_t used = 0;
    for (std::size_t i = 0; i < piece.size();) {
      if (piece[i] == '\x1b') {
        const std::size_t n = escape_len(piece, i);
        // A sequence is copied whole and adds nothing to used, so it is not split across two
        // visual lines.
        cur.append(piece.substr(i, n));
        i += n;
        continue;
      }
      std::string_view rest = piece.substr(i);
      const char32_t cp = agent::next_code_point(rest);
      const std::size_t next = piece.size() - rest.size();
      const std::size_t w = static_cast<std::size_t>(char_width(cp));
      // With width 4, "abcdef" becomes "abcd" and "ef". The test for used > 0 lets a character
      // wider than the screen stand alone instead of producing an empty line before it.
      if (used > 0 && used + w > width) {
        // Ends the colours at the break, so they do not run into whatever is drawn next; the
        // continued line starts plain.
        cur += kReset;
        lines.push_back(std::move(cur));
        cur.clear();
        used = 0;
      }
      cur.append(piece.substr(i, next - i));
      used += w;
      i = next;
    }
    lines.push_back(std::move(cur));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

const std::vector<std::string>& entry_lines(const OutputEntry& e, std::size_t width) {
  // The wrapped lines are cached in the entry for one width. An empty cache means not wrapped yet,
  // since wrap_entry yields at least one line. Changing the text of an entry after it was drawn
  // needs its cache cleared.
  if (e.wrapped_width != width || e.wrapped.empty()) {
    e.wrapped.clear();
    wrap_entry(e, width, e.wrapped);
    e.wrapped_width = width;
  }
  return e.wrapped;
}

std::size_t visual_count(const std::deque<OutputEntry>& entries, std::size_t width) {
  std::size_t n = 0;
  for (const auto& e : entries) n += entry_lines(e, width).size();
  return n;
}

// Visual lines [first, end) of the whole output, without copying the others.
std::vector<const std::string*> visual_range(const std::deque<OutputEntry>& entries,
                                             std::size_t width, std::size_t first,
                                             std::size_t end) {
  // The pointers lead into the caches of the entries, so they hold until an entry is removed or
  // wrapped at another width. Use them before changing the output.
  std::vector<const std::string*> out;
  std::size_t index = 0;
  for (const auto& e : entries) {
    if (index >= end) break;
    const auto& lines = entry_lines(e, width);
    if (index + lines.size() > first)
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (index + i >= first && index + i < end) out.push_back(&lines[i]);
    index += lines.size();
  }
  return out;
}

}  // namespace

// Wraps afresh and returns copies, without reading or filling the caches of the entries.
std::vector<std::string> wrap_output(const std::deque<OutputEntry>& entries, std::size_t width) {
  std::vector<std::string> lines;
  for (const OutputEntry& e : entries) wrap_entry(e, width, lines);
  return lines;
}

std::size_t max_scroll(const std::deque<OutputEntry>& entries, std::size_t top,
                       std::size_t bottom) {
  const std::size_t n = visual_count(entries, screen_size().cols);
  const std::size_t h = bottom >= top ? bottom - top + 1 : 1;
  // The same limit visible_window computes: 50 lines in 20 rows can scroll by 30.
  return n > h ? n - h : 0;
}

void draw_output(std::string& buf, std::size_t top, std::size_t bottom,
                 const std::deque<OutputEntry>& entries, std::size_t scroll,
                 const Selection& selection) {
  // The whole region is cleared first, because short output leaves its upper rows empty and old
  // text would stay there.
  for (std::size_t row = top; row <= bottom; ++row) buf += row_at(row) + "\x1b[2K";
  if (entries.empty()) return;
  const std::size_t width = screen_size().cols;
  const Window w = visible_window(visual_count(entries, width), top, bottom, scroll);
  const std::vector<const std::string*> lines = visual_range(entries, width, w.first, w.end);
  const auto [start, end] = ordered(selection);
  for (std::size_t i = w.first; i < w.end; ++i) {
    const std::string& line = *lines[i - w.first];
    buf += row_at(w.first_row + (i - w.first)) + "\x1b[2K";
    if (selection.kind == SelectionKind::None || i < start.first || i > end.first) {
      buf += line;
      continue;
    }
    // A selected line loses its own colours, since its columns are counted on plain text and a
    // reset inside it would end the grey background.
    const std::string plain = selection::strip_ansi(line);
    const std::size_t s = i == start.first ? start.second : 0;
    std::size_t e = i == end.first ? end.second : display_width(plain);
    if (i != end.first && plain.empty()) e = 1;
    buf += s < e ? highlight(plain, s, e) : plain;
  }
}

void draw_output_region(std::string& buf, const LiveLayout& layout, const LiveInput& editor) {
  // Limits terminal scrolling to the output rows, so that the header and the input area stay put.
  // Setting the region also moves the cursor, so a caller has to place it again afterwards.
  buf += "\x1b[" + std::to_string(layout.scroll_top) + ";" + std::to_string(layout.scroll_bottom) +
         "r";
  draw_output(buf, layout.scroll_top, layout.scroll_bottom, editor.output, editor.scroll,
              editor.mouse_selection);
}

void redraw_output(LiveInput& editor, const LiveLayout& layout) {
  std::string buf;
  draw_output_region(buf, layout, editor);
  // Leaves the cursor on the input row, which place_cursor needs because it moves within the
  // current row.
  buf += row_at(layout.input_row);
  write_out(buf);
}

std::optional<std::pair<std::size_t, std::size_t>> hit_test(const LiveInput& editor,
                                                            std::size_t top, std::size_t bottom,
                                                            std::size_t row, std::size_t col) {
  if (row < top || row > bottom) return std::nullopt;
  const std::size_t n = visual_count(editor.output, screen_size().cols);
  if (n == 0) return std::nullopt;
  const Window w = visible_window(n, top, bottom, editor.scroll);
  // With short output, the empty rows above the first line belong to no line.
  if (row < w.first_row || row - w.first_row >= w.end - w.first) return std::nullopt;
  return std::make_pair(w.first + (row - w.first_row), col > 0 ? col - 1 : 0);
}

std::string visual_line_text(const std::deque<OutputEntry>& entries, std::size_t index) {
  const auto lines = visual_range(entries, screen_size().cols, index, index + 1);
  if (lines.empty()) return {};
  return selection::strip_ansi(*lines.front());
}

void append_output(LiveInput& editor, std::string_view text) {
  // New output jumps back to the newest lines and drops the selection, whose line numbers may
  // shift once old entries are trimmed.
  editor.scroll = 0;
  editor.mouse_selection.kind = SelectionKind::None;
  editor.dragging = false;
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\r\n" and a lone "\r" both become one line break, since a raw carriage return would move
    // the cursor while drawing.
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    t += text[i];
  }
  std::size_t pos = 0;
  // Stores one entry per line, so the kMaxOutput limit counts lines before wrapping. Text that
  // ends in a line break adds an empty entry at the end: "a\n" gives "a" and "".
  for (;;) {
    const std::size_t nl = t.find('\n', pos);
    editor.output.push_back(
        {OutputEntry::Kind::Text,
         t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos)});
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  trim_output(editor);
}

void push_user_message(LiveInput& editor, std::string_view prompt, std::string_view text) {
  editor.scroll = 0;
  editor.mouse_selection.kind = SelectionKind::None;
  editor.output.push_back({OutputEntry::Kind::Separator, {}});
  // A message with line breaks stays one entry here; wrap_entry splits it when it is drawn.
  editor.output.push_back({OutputEntry::Kind::Text, std::string(prompt) + std::string(text)});
  editor.output.push_back({OutputEntry::Kind::Text, {}});
  trim_output(editor);
}

void push_entry(LiveInput& editor, OutputEntry entry) {
  editor.scroll = 0;
  editor.mouse_selection.kind = SelectionKind::None;
  editor.dragging = false;
  editor.output.push_back(std::move(entry));
  trim_output(editor);
}

void clear_output(LiveInput& editor) {
  editor.output.clear();
  editor.scroll = 0;
  editor.mouse_selection.kind = SelectionKind::None;
  editor.dragging = false;
}

void save_history(const LiveInput& editor) {
  // An empty path turns saving off.
  if (editor.history_path.empty()) return;
  // Writes the newest kMaxHistory entries, one per line. A failed write is ignored, so the caller
  // does not learn of it.
  const std::size_t from =
      editor.history.size() > kMaxHistory ? editor.history.size() - kMaxHistory : 0;
  std::string text;
  for (std::size_t i = from; i < editor.history.size(); ++i) {
    if (i > from) text += '\n';
    text += editor.history[i];
  }
  (void)write_file_atomic(editor.history_path, text, FileMode::private_);
}

std::vector<std::string> load_history(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto text = read_file(path);
  // A file that cannot be read gives an empty history, as on a first start.
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    // Accepts files with "\r\n" line ends; lines that are empty after this are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

std::string selected_text(const std::deque<OutputEntry>& entries, const Selection& selection) {
  const auto [start, end] = ordered(selection);
  const auto lines = visual_range(entries, screen_size().cols, start.first, end.first + 1);
  if (lines.empty()) return {};
  std::string out;
  // Bounded by the lines actually found, which can be fewer than the selection spans. Each visual
  // line becomes a line of the copy, so a long line comes out with a break where it was wrapped.
  for (std::size_t i = start.first; i < start.first + lines.size(); ++i) {
    if (i > start.first) out += '\n';
    const std::string plain = selection::strip_ansi(*lines[i - start.first]);
    const std::size_t s = i == start.first ? start.second : 0;
    const std::size_t e = i == end.first ? end.second : display_width(plain);
    std::size_t c = 0;
    for (std::string_view rest = plain; !rest.empty();) {
      const std::size_t at = plain.size() - rest.size();
      const char32_t cp = agent::next_code_point(rest);
      const std::size_t w = static_cast<std::size_t>(char_width(cp));
      // Takes a character if it overlaps the selected columns at all. A wide character in columns
      // 4 and 5 is copied whole when the selection starts at 5.
      if (c < e && c + w > s) out.append(plain.substr(at, plain.size() - rest.size() - at));
      c += w;
    }
  }
  return out;
}

// --- input area ----------------------------------------------------------------------------

std::vector<std::string> hint_lines(std::string_view input, std::size_t cursor, std::size_t width,
                                    const std::vector<std::string>& use_words) {
  // Two columns go to the indent that draw_hint_rows writes, and at least 10 are kept for the
  // text.
  const std::size_t w = std::max<std::size_t>(width >= 2 ? width - 2 : 0, 10);
  // Input that begins with a slash gets the completion popup in place of the general hints.
  if (!input.empty() && cursor <= input.size() && input.front() == '/')
    return sc::completion_popup(input, cursor, w, use_words);
  std::vector<std::string> lines = {"Tab 补全 · 拖选复制 · Esc 清除 · PageUp/PageDown 滚动输出",
                                    "/use <cap> 切换 cap", "/mode 切对话方式", "/find 搜索",
                                    "/help 帮助"};
  for (auto& l : lines) l = truncate_to_width(l, w);
  return lines;
}

void draw_hint_rows(std::string& buf, std::size_t separator_row, std::size_t rows,
                    const std::vector<std::string>& lines) {
  // The hints begin three rows below the separator, after the input row and the second rule. Rows
  // without a line are cleared as well, so hints of an earlier, longer list disappear; lines
  // beyond rows are not drawn.
  for (std::size_t i = 0; i < rows; ++i) {
    buf += row_at(separator_row + 3 + i) + "\x1b[2K  " + kDim;
    if (i < lines.size()) buf += lines[i];
    buf += kReset;
  }
}

void draw_input_area(std::string& buf, const LiveLayout& layout, std::string_view prompt,
                     std::string_view input, std::size_t cursor,
                     const std::vector<std::string>& use_words) {
  const ScreenSize size = screen_size();
  const std::size_t d = layout.separator_row;
  buf += rule_line(d, size.cols);
  buf += row_at(d + 1) + "\x1b[2K";
  buf += prompt;
  buf += input;
  if (!input.empty()) {
    // The suggested rest is drawn dim behind the input and is not part of it; the cursor is set
    // back at the end of this function.
    if (auto ghost = sc::complete_slash_command(input, cursor, use_words))
      buf += std::string(kDim) + *ghost + kReset;
  } else {
    buf += std::string(kDim) + "Say something..." + kReset;
  }
  buf += rule_line(d + 2, size.cols);
  draw_hint_rows(buf, d, layout.hint_rows, hint_lines(input, cursor, size.cols, use_words));
  for (std::size_t row = d + layout.hint_rows + 3; row <= size.rows; ++row)
    buf += row_at(row) + "\x1b[2K";
  // Counts columns, not bytes: with the prompt "> " and the cursor behind "中", at byte 3, the
  // column is 2 + 2 + 1 = 5.
  const std::size_t col =
      display_width(prompt) + display_width(input.substr(0, std::min(cursor, input.size()))) + 1;
  buf += "\x1b[" + std::to_string(d + 1) + ";" + std::to_string(col) + "H";
}

void draw_steer_area(std::string& buf, const LiveLayout& layout, std::string_view prompt,
                     std::string_view steer, std::size_t cursor) {
  const ScreenSize size = screen_size();
  const std::size_t d = layout.separator_row;
  buf += rule_line(d, size.cols);
  buf += row_at(d + 1) + "\x1b[2K" + kDim + std::string(prompt) + kReset;
  if (steer.empty())
    buf += std::string(kDim) + "输入消息以引导..." + kReset;
  else
    buf += steer;
  buf += rule_line(d + 2, size.cols);
  // Steering text made of white space alone shows the same hints as no text.
  const bool blank = trim_unicode(steer).empty();
  std::vector<std::string> lines =
      blank ? std::vector<std::string>{"Enter 发送引导并重启当前回答", "Ctrl-C 清空引导",
                                       "PageUp/PageDown 滚动输出", "Ctrl-End 回到底部"}
            : std::vector<std::string>{"Enter 按这条引导重启", "Ctrl-U 清空引导",
                                       "Ctrl-W 删除一个词", "PageUp/PageDown 滚动输出"};
  for (auto& l : lines) l = truncate_to_width(l, size.cols - 2);
  draw_hint_rows(buf, d, layout.hint_rows, lines);
  // The four hints end at row d + 6, so clearing from d + 8 removes none of them.
  for (std::size_t row = d + 8; row <= size.rows; ++row) buf += row_at(row) + "\x1b[2K";
  const std::size_t col =
      display_width(prompt) + display_width(steer.substr(0, std::min(cursor, steer.size()))) + 1;
  buf += "\x1b[" + std::to_string(d + 1) + ";" + std::to_string(col) + "H";
}

void draw_busy_area(std::string& buf, const LiveLayout& layout, std::string_view prompt) {
  const ScreenSize size = screen_size();
  const std::size_t d = layout.separator_row;
  buf += rule_line(d, size.cols);
  // Unlike the other two input areas, this one does not place the cursor; the Enter branch of
  // read_input moves it to the output region afterwards.
  buf += row_at(d + 1) + "\x1b[2K" + kDim + std::string(prompt) + "正在执行指令..." + kReset;
  buf += rule_line(d + 2, size.cols);
  std::vector<std::string> lines = {"正在执行指令", "PageUp/PageDown 滚动输出", "Ctrl-End 回到底部",
                                    ""};
  for (auto& l : lines) l = truncate_to_width(l, size.cols - 2);
  draw_hint_rows(buf, d, layout.hint_rows, lines);
  for (std::size_t row = d + 8; row <= size.rows; ++row) buf += row_at(row) + "\x1b[2K";
}

void redraw_input(const LiveScreen& screen, std::string_view prompt, std::string_view input,
                  std::size_t cursor, const std::vector<std::string>& use_words) {
  std::string buf;
  if (screen.full) {
    draw_input_area(buf, *screen.full, prompt, input, cursor, use_words);
    write_out(buf);
    return;
  }
  // Without a layout the prompt lives on the current row, so the row is cleared and rewritten
  // without absolute positions.
  buf = "\r\x1b[2K" + std::string(prompt);
  if (!input.empty()) {
    buf += input;
    if (auto ghost = sc::complete_slash_command(input, cursor, use_words))
      buf += std::string(kDim) + *ghost + kReset;
  } else {
    buf += std::string(kDim) + "Say something..." + kReset;
  }
  const std::size_t c = display_width(prompt) + display_width(input.substr(0, cursor));
  // Terminals treat a move right by 0 as a move by 1, so column 0 needs the bare carriage return.
  buf += c > 0 ? "\r\x1b[" + std::to_string(c) + "C" : std::string("\r");
  write_out(buf);
}

void place_cursor(std::string_view prompt, std::string_view input, std::size_t cursor) {
  // Moves within the current row, so the terminal cursor must already be on the input row.
  const std::size_t c = display_width(prompt) + display_width(input.substr(0, cursor));
  write_out(c > 0 ? "\r\x1b[" + std::to_string(c) + "C" : std::string("\r"));
}

void compose_screen(std::string& buf, const HeaderSource& header, std::size_t header_rows,
                    LiveScreen& screen, bool resized, std::string_view prompt,
                    std::string_view input, std::size_t cursor, const LiveInput& editor) {
  const std::vector<std::string> lines =
      hint_lines(input, cursor, screen_size().cols, editor.use_words);
  // Between 5 and 10 rows are reserved. The general hints fill exactly 5, so the layout changes
  // when a completion popup grows beyond that.
  const std::size_t b = std::clamp<std::size_t>(lines.size(), 5, 10);
  LiveLayout layout;
  if (resized) {
    layout = compute_layout(header_rows, b);
    buf += "\x1b[r\x1b[2J\x1b[H";
  } else if (screen.full && screen.full->hint_rows == b) {
    layout = *screen.full;
  } else {
    layout = compute_layout(header_rows, b);
    // The separator and the output region have moved, so the old scroll region is lifted and the
    // screen cleared before anything is drawn at the new rows.
    if (screen.full) buf += "\x1b[r\x1b[2J\x1b[H";
  }
  // Stored for later events: read_input scrolls and tests clicks against the layout that is on the
  // screen.
  screen.full = layout;
  const std::vector<std::string> head = header ? header() : std::vector<std::string>{};
  for (std::size_t row = 1; row <= header_rows; ++row) {
    buf += row_at(row) + "\x1b[2K";
    if (row - 1 < head.size()) buf += head[row - 1];
  }
  draw_output_region(buf, layout, editor);
  // Drawn last because it leaves the cursor in the input row.
  draw_input_area(buf, layout, prompt, input, cursor, editor.use_words);
}

void redraw_screen(const HeaderSource& header, std::size_t header_rows, LiveScreen& screen,
                   bool resized, std::string_view prompt, std::string_view input,
                   std::size_t cursor, const LiveInput& editor) {
  std::string buf;
  // The frame is built completely before it is written, so a half-drawn screen is less likely to
  // show.
  compose_screen(buf, header, header_rows, screen, resized, prompt, input, cursor, editor);
  write_out(buf);
}

// --- completion ----------------------------------------------------------------------------

CompletionAction resolve_completion(std::vector<std::string> candidates, std::size_t start,
                                    std::size_t cursor) {
  // unique removes just neighbouring duplicates, hence the sort first; it also fixes the order in
  // which candidates are listed.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  CompletionAction a;
  a.start = start;
  if (candidates.empty()) return a;
  if (candidates.size() == 1) {
    a.kind = CompletionAction::Kind::Replace;
    a.text = candidates.front();
    // A single candidate is complete, so a space may follow it, unlike the shared prefix further
    // down.
    a.add_space = true;
    return a;
  }
  // The longest common prefix in whole characters.
  const std::string& first = candidates.front();
  std::size_t p = 0;
  for (;;) {
    // Goes by whole characters, so that the inserted prefix cannot end in the middle of one.
    const std::size_t q = next_boundary(first, p);
    if (q == p) break;
    const std::string_view ch = std::string_view(first).substr(p, q - p);
    bool all = true;
    for (const auto& c : candidates)
      if (c.size() < q || std::string_view(c).substr(p, q - p) != ch) all = false;
    if (!all) break;
    p = q;
  }
  // The right side is the length already typed. For "/mode" and "/model", the typed "/mo" (3) is
  // extended to the shared "/mode" (5). With "/mode" typed, the prefix adds nothing, so the
  // candidates are shown.
  if (p == 0 || p <= cursor - std::min(cursor, start)) {
    a.kind = CompletionAction::Kind::Show;
    a.candidates = std::move(candidates);
    return a;
  }
  a.kind = CompletionAction::Kind::Replace;
  a.text = first.substr(0, p);
  a.add_space = false;
  return a;
}

// --- reading -------------------------------------------------------------------------------

ReadOutcome read_input(LiveInput& editor, std::string_view prompt, const HeaderSource& header,
                       std::size_t header_rows, LiveScreen& screen) {
  std::string input;
  std::size_t cursor = 0;
  bool browsing = false;
  // Has a meaning only while browsing is true.
  std::size_t hist_index = 0;
  // Holds the unsent line while history is browsed, so that moving past the newest entry brings it
  // back.
  std::string draft;
  ScreenSize last = screen_size();
  // Reads standard input. The source is kept in the editor, so later calls go on with the same
  // one.
  if (!editor.events) editor.events = std::make_shared<le::EventSource>(0);

  auto redraw_line = [&] { redraw_input(screen, prompt, input, cursor, editor.use_words); };
  // compose_screen stores a layout, so a prompt that started on a single line uses the full screen
  // from its first full redraw on.
  auto full_redraw = [&](bool resized) {
    redraw_screen(header, header_rows, screen, resized, prompt, input, cursor, editor);
  };
  auto copy_selection = [&] {
    const std::string text = selected_text(editor.output, editor.mouse_selection);
    if (!text.empty()) (void)selection::copy_to_clipboard(text);
  };
  auto clear_selection = [&] {
    editor.mouse_selection.kind = SelectionKind::None;
    editor.dragging = false;
  };
  auto max_scroll_now = [&]() -> std::size_t {
    // Without a layout there is no output region, and so nothing to scroll.
    if (!screen.full) return 0;
    return max_scroll(editor.output, screen.full->scroll_top, screen.full->scroll_bottom);
  };

  for (;;) {
    auto polled = editor.events->poll(std::chrono::milliseconds(700));
    if (!polled) return {ReadOutcome::Kind::Eof, {}};
    // Nothing arrived within 700 ms. The redraw asks the header callback again, so changing header
    // text stays current, and comparing sizes catches a resize for which no event came.
    if (!*polled) {
      const ScreenSize now = screen_size();
      const bool changed = !(now == last);
      // Selections are stored as visual line numbers, which no longer fit once the width has
      // changed.
      if (changed) clear_selection();
      full_redraw(changed);
      last = now;
      continue;
    }
    le::Event& ev = **polled;
    if (std::holds_alternative<le::ResizeEvent>(ev)) {
      last = screen_size();
      clear_selection();
      full_redraw(true);
      continue;
    }
    if (auto* m = std::get_if<le::MouseEvent>(&ev)) {
      // Event positions are 0-based, while hit_test and the layout count from 1.
      const std::size_t row = std::min<std::size_t>(m->row + 1u, 65535);
      const std::size_t col = std::min<std::size_t>(m->col + 1u, 65535);
      if (m->kind == le::MouseKind::WheelDown) {
        if (!screen.full) continue;
        // Scroll is unsigned and 0 is the newest line, so the last step down must not subtract
        // more than is there.
        editor.scroll = editor.scroll > 3 ? editor.scroll - 3 : 0;
        full_redraw(false);
      } else if (m->kind == le::MouseKind::WheelUp) {
        if (!screen.full) continue;
        editor.scroll = std::min(editor.scroll + 3, max_scroll_now());
        full_redraw(false);
      } else if (m->button != le::MouseButton::Left) {
        continue;
      } else if (m->kind == le::MouseKind::Down) {
        if (!screen.full) continue;
        const LiveLayout& l = *screen.full;
        auto hit = hit_test(editor, l.scroll_top, l.scroll_bottom, row, col);
        if (!hit) {
          // A click beside the output lines removes the selection, and nothing is redrawn if there
          // was none.
          if (editor.mouse_selection.kind != SelectionKind::None) {
            clear_selection();
            redraw_output(editor, l);
            place_cursor(prompt, input, cursor);
          }
          continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A repeat is a press on the same cell within 400 ms of the last one.
        const bool repeat =
            editor.last_click_at &&
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *editor.last_click_at)
                    .count() < 401 &&
            m->row == editor.last_click_row && m->col == editor.last_click_col;
        std::uint8_t k = 0;
        if (repeat) {
          // The click count goes 1, 2, 3 and back to 1. The second press has k = 1 and selects a
          // word, the third k = 2 and a line, and the fourth k = 0 and starts over.
          k = static_cast<std::uint8_t>(editor.click_count % 3);
          editor.click_count = static_cast<std::uint8_t>(k + 1);
        } else {
          editor.click_count = 1;
        }
        editor.last_click_at = now;
        editor.last_click_row = m->row;
        editor.last_click_col = m->col;
        const auto [line, c] = *hit;
        Selection& sel = editor.mouse_selection;
        if (k == 0) {
          // Anchor and head start on the same cell; dragging then moves the head alone. Word and
          // line selections switch dragging off, so a small movement does not change them.
          sel = {line, c, line, c, SelectionKind::Char};
          editor.dragging = true;
        } else if (k == 1) {
          const auto [a, b] = selection::word_at(c, visual_line_text(editor.output, line));
          sel = {line, a, line, b, SelectionKind::Word};
          editor.dragging = false;
        } else {
          sel = {line, 0, line, display_width(visual_line_text(editor.output, line)),
                 SelectionKind::Line};
          editor.dragging = false;
        }
        redraw_output(editor, l);
        place_cursor(prompt, input, cursor);
      } else if (m->kind == le::MouseKind::Up) {
        editor.dragging = false;
        // Releasing the button copies the selection, including one made by a double or triple
        // click, and leaves it marked.
        if (editor.mouse_selection.kind != SelectionKind::None) copy_selection();
      } else if (m->kind == le::MouseKind::Drag) {
        if (!editor.dragging || !screen.full) continue;
        const LiveLayout& l = *screen.full;
        // A pointer above or below the region counts as its first or last row, so the selection
        // can still reach the edge. The output does not scroll along.
        const std::size_t r = std::clamp(row, l.scroll_top, l.scroll_bottom);
        auto hit = hit_test(editor, l.scroll_top, l.scroll_bottom, r, col);
        if (hit && editor.mouse_selection.kind != SelectionKind::None) {
          editor.mouse_selection.head_line = hit->first;
          editor.mouse_selection.head_col = hit->second;
        }
        redraw_output(editor, l);
        place_cursor(prompt, input, cursor);
      }
      continue;
    }
    auto* key = std::get_if<le::KeyEvent>(&ev);
    if (!key) continue;  // focus and paste events
    const std::uint8_t mods = key->mods;
    const bool full = screen.full.has_value();
    auto insert_char = [&](char32_t ch) {
      const bool was_empty = input.empty();
      const bool at_end = cursor == input.size();
      const std::string bytes = encode_utf8(ch);
      input.insert(cursor, bytes);
      cursor += bytes.size();
      browsing = false;
      // Appending to ordinary text needs just the new bytes. A redraw is needed when the
      // placeholder must go, when text follows the cursor, or when a slash command's suggestion
      // and popup may change.
      if (!was_empty && at_end && input.front() != '/')
        write_out(bytes);
      else
        redraw_line();
    };
    auto history_back = [&] {
      if (editor.history.empty()) return;
      // The first step back saves the current line and starts at the newest entry; further steps
      // stop at the oldest.
      if (!browsing) {
        draft = input;
        hist_index = editor.history.size() - 1;
        browsing = true;
      } else if (hist_index > 0) {
        --hist_index;
      }
      // The line is a copy, so editing it does not change the stored entry.
      input = editor.history[hist_index];
      cursor = input.size();
      redraw_line();
    };
    auto history_forward = [&] {
      if (!browsing) return;
      if (hist_index + 1 < editor.history.size()) {
        ++hist_index;
        input = editor.history[hist_index];
      } else {
        // One step beyond the newest entry restores the saved line and ends browsing.
        input = draft;
        browsing = false;
      }
      cursor = input.size();
      redraw_line();
    };
    switch (key->key) {
      case le::Key::Enter: {
        // The trimmed text just decides how to proceed; the line is stored and returned with its
        // white space.
        const std::string trimmed = trim_unicode(input);
        std::string buf;
        if (!full) buf = "\r\n";
        if (full) {
          const LiveLayout& l = *screen.full;
          if (!trimmed.empty()) {
            // Must come before draw_output, so that the message is already part of the region
            // drawn. It also sets the scroll to 0, which brings the message into view.
            push_user_message(editor, prompt, input);
            draw_output(buf, l.scroll_top, l.scroll_bottom, editor.output, editor.scroll,
                        editor.mouse_selection);
            // A slash command shows the busy line, while other text opens the empty steering line.
            if (trimmed.front() == '/')
              draw_busy_area(buf, l, prompt);
            else
              draw_steer_area(buf, l, prompt, "", 0);
            // Leaves the cursor on the last output row instead of in the input area.
            buf += row_at(l.scroll_bottom);
          } else {
            buf += row_at(l.input_row) + "\x1b[2K";
          }
        }
        write_out(buf);
        // Blank lines are returned as submitted too, but they are not added to the history.
        if (!trimmed.empty()) editor.history.push_back(input);
        return {ReadOutcome::Kind::Submitted, input};
      }
      case le::Key::Backspace:
        if (cursor > 0) {
          const std::size_t p = prev_boundary(input, cursor);
          input.erase(p, cursor - p);
          cursor = p;
          redraw_line();
        }
        break;
      case le::Key::Delete:
        if (cursor < input.size()) {
          input.erase(cursor, next_boundary(input, cursor) - cursor);
          redraw_line();
        }
        break;
      case le::Key::Left:
        if (cursor > 0) {
          cursor = prev_boundary(input, cursor);
          place_cursor(prompt, input, cursor);
        }
        break;
      case le::Key::Right:
        if (cursor < input.size()) {
          cursor = next_boundary(input, cursor);
          place_cursor(prompt, input, cursor);
        }
        break;
      case le::Key::Home:
        if (mods == 0) {
          cursor = 0;
          place_cursor(prompt, input, cursor);
        } else if (mods == le::kCtrl && full) {
          // The largest scroll shows the oldest lines; Ctrl-End goes back to 0, the newest.
          editor.scroll = max_scroll_now();
          full_redraw(false);
        }
        break;
      case le::Key::End:
        if (mods == 0) {
          cursor = input.size();
          place_cursor(prompt, input, cursor);
        } else if (mods == le::kCtrl && full) {
          editor.scroll = 0;
          full_redraw(false);
        }
        break;
      case le::Key::Up:
        // Shift or Alt with the arrows scrolls by one line; otherwise the arrows move through the
        // history.
        if (mods == le::kShift || mods == le::kAlt) {
          if (full) {
            editor.scroll = std::min(editor.scroll + 1, max_scroll_now());
            full_redraw(false);
          }
        } else {
          history_back();
        }
        break;
      case le::Key::Down:
        if (mods == le::kShift || mods == le::kAlt) {
          if (full) {
            if (editor.scroll > 0) --editor.scroll;
            full_redraw(false);
          }
        } else {
          history_forward();
        }
        break;
      case le::Key::PageUp:
        if (full) {
          editor.scroll = std::min(editor.scroll + page_of(*screen.full), max_scroll_now());
          full_redraw(false);
        }
        break;
      case le::Key::PageDown:
        if (full) {
          const std::size_t p = page_of(*screen.full);
          editor.scroll = editor.scroll > p ? editor.scroll - p : 0;
          full_redraw(false);
        }
        break;
      case le::Key::Tab: {
        // Completion may change the line, so a later Up saves it as a new draft.
        browsing = false;
        if (input.empty() || cursor > input.size() || input.front() != '/') break;
        const std::string_view before = std::string_view(input).substr(0, cursor);
        std::vector<std::string> cands;
        std::size_t start = 0;
        bool command_names = false;
        // A space before the cursor means that the command name is finished and an argument is
        // being completed. Otherwise start stays 0, and the whole word from the slash on is
        // replaced.
        if (before.find(' ') != std::string_view::npos) {
          if (auto w = sc::completion_words(input, cursor, editor.use_words)) {
            start = w->first;
            cands = std::move(w->second);
          } else if (auto a = sc::argument_candidates(input, cursor)) {
            start = a->start;
            cands = std::move(a->words);
          } else {
            break;
          }
        } else {
          for (const auto& c : sc::command_candidates(before, sc::SlashMode::Chat))
            cands.emplace_back(c.name);
          command_names = true;
        }
        CompletionAction a = resolve_completion(std::move(cands), start, cursor);
        if (a.kind == CompletionAction::Kind::Replace) {
          // Replaces the part between start and the cursor; text behind the cursor stays.
          input.replace(a.start, cursor - a.start, a.text);
          cursor = a.start + a.text.size();
          // The space is added at the end of the line only, where no text follows that may already
          // begin with one.
          if (a.add_space && cursor == input.size()) {
            input += ' ';
            ++cursor;
          }
          redraw_line();
        } else if (a.kind == CompletionAction::Kind::Show) {
          std::string text;
          for (const auto& c : a.candidates) {
            std::string shown = c;
            // For command names the list adds usage and description from the table, passing over
            // entries that belong to the REPL mode alone.
            if (command_names)
              for (const sc::SlashCommand& e : sc::SLASH_COMMANDS) {
                if (e.mode == sc::SlashMode::Repl) continue;
                if (std::find(e.names.begin(), e.names.end(), c) == e.names.end()) continue;
                shown = c + std::string(e.usage) + " - " + std::string(e.description);
                break;
              }
            if (!text.empty()) text += '\n';
            text += std::string(kDim) + shown + kReset;
          }
          // The candidates become ordinary output, which also scrolls to the newest lines so that
          // they are visible.
          append_output(editor, text);
          full_redraw(false);
        }
        break;
      }
      case le::Key::Esc:
        // Removes the selection and leaves the typed line as it is.
        if (editor.mouse_selection.kind != SelectionKind::None) {
          clear_selection();
          if (full) {
            redraw_output(editor, *screen.full);
            place_cursor(prompt, input, cursor);
          }
        }
        break;
      case le::Key::Char: {
        if (mods == le::kCtrl) {
          switch (key->ch) {
            case U'c':
              // With a selection Ctrl-C copies it and keeps reading; without one it ends the
              // input, and the typed text is not returned.
              if (editor.mouse_selection.kind != SelectionKind::None) {
                copy_selection();
                clear_selection();
                if (full) {
                  redraw_output(editor, *screen.full);
                  place_cursor(prompt, input, cursor);
                }
                // The handled control keys use continue to go back to the event loop, because a
                // break would leave just the inner switch and insert the letter.
                continue;
              }
              write_out("\r\n");
              return {ReadOutcome::Kind::Interrupted, {}};
            case U'a':
              cursor = 0;
              place_cursor(prompt, input, cursor);
              continue;
            case U'e':
              cursor = input.size();
              place_cursor(prompt, input, cursor);
              continue;
            case U'd':
              // On an empty line Ctrl-D ends the input; otherwise it deletes the character at the
              // cursor, like Delete.
              if (input.empty()) {
                write_out("\r\n");
                return {ReadOutcome::Kind::Eof, {}};
              }
              if (cursor < input.size()) {
                input.erase(cursor, next_boundary(input, cursor) - cursor);
                redraw_line();
              }
              continue;
            case U'u':
              // Deletes what stands before the cursor and keeps the rest of the line.
              input.erase(0, cursor);
              cursor = 0;
              redraw_line();
              continue;
            case U'w': {
              std::string_view before = std::string_view(input).substr(0, cursor);
              // Without the white space before the cursor.
              std::size_t end = before.size();
              // With "use two  " and the cursor at 9, this loop moves end back to 7. The last
              // space before that is at 3, so bytes 4 to 8 are erased and "use " remains.
              while (end > 0) {
                const std::size_t p = prev_boundary(before, end);
                std::string_view ch = before.substr(p, end - p);
                if (!agent::is_unicode_space(agent::next_code_point(ch))) break;
                end = p;
              }
              const std::size_t space = before.substr(0, end).rfind(' ');
              const std::size_t start = space == std::string_view::npos ? 0 : space + 1;
              input.erase(start, cursor - start);
              cursor = start;
              redraw_line();
              continue;
            }
            default:
              break;
          }
        }
        insert_char(key->ch);
        break;
      }
      default:
        break;  // BackTab, Insert, function keys
    }
  }
}

}  // namespace zelk::cli::cmds::live_input
