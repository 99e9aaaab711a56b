// The pure parts of the full-screen chat: terminal event decoding, text measuring, the row
// layout, wrapping and the output window, selection text, completion, the header's box and
// the mascot's frames, and the steering line's keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/cmds/chat/call.h"
#include "cli/cmds/chat/chat.h"
#include "cli/cmds/chat/mascot.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/live_input.h"
#include "cli/cmds/selection.h"
#include "cli/cmds/slash_commands.h"
#include "cli/line_editor/terminal.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace sel = zelk::cli::cmds::selection;
namespace le = zelk::cli::line_editor;
namespace li = zelk::cli::cmds::live_input;
namespace sc = zelk::cli::cmds::slash_commands;
namespace chat = zelk::cli::cmds::chat;

namespace {

// Feeds the bytes in one go and drains the decoder until it has no further event. With timed_out
// false, an unfinished sequence at the end yields nothing, so a case that lacks an event may
// simply end too early.
std::vector<le::Event> decode_all(std::string_view bytes, bool timed_out = false) {
  le::Decoder d;
  d.feed(bytes);
  std::vector<le::Event> out;
  while (auto e = d.next(timed_out)) out.push_back(*e);
  return out;
}

// Builds the expected event; the defaults describe a named key that carries no character and no
// modifier.
le::Event key(le::Key k, char32_t ch = 0, std::uint8_t mods = 0) {
  return le::KeyEvent{k, ch, mods};
}

// Column and row count from zero here, while the terminal's own reports count from one.
le::Event mouse(le::MouseKind kind, le::MouseButton b, std::uint16_t col, std::uint16_t row) {
  return le::MouseEvent{kind, b, col, row, 0};
}

// Pins the screen size for one scope, so results don't depend on the terminal running the tests.
// The destructor clears the override instead of putting back an earlier one, so guards must not be
// nested: the end of the inner one would also drop the outer size.
struct SizeGuard {
  explicit SizeGuard(std::size_t cols, std::size_t rows) {
    li::set_screen_size_override(li::ScreenSize{cols, rows});
  }
  ~SizeGuard() { li::set_screen_size_override(std::nullopt); }
};

// Fills the history directly, without append_output or push_entry, so each entry is exactly one
// line and the entry index equals the number in its text.
li::LiveInput with_lines(std::size_t n) {
  li::LiveInput ed;
  for (std::size_t i = 0; i < n; ++i)
    ed.output.push_back({li::OutputEntry::Kind::Text, "line " + std::to_string(i)});
  return ed;
}

}  // namespace

TEST(ChatTerminal, DecodesKeysMouseAndPaste) {
  using K = le::Key;
  using M = le::MouseKind;
  using B = le::MouseButton;
  struct Case {
    std::string bytes;
    std::vector<le::Event> want;
  };
  // The second parameter of a key sequence is one plus the modifier bits: 2 is Shift, 3 Alt, 5
  // Ctrl. Mouse reports are button;column;row, so 0;5;3 becomes column 4, row 2. A final M is a
  // press and m a release, and 32 added to the button marks a drag.
  const Case cases[] = {
      {"a\xc3\xa9", {key(K::Char, U'a'), key(K::Char, U'é')}},
      {"\r\t\x7f", {key(K::Enter), key(K::Tab), key(K::Backspace)}},
      {"\x03\x02", {key(K::Char, U'c', le::kCtrl), key(K::Char, U'b', le::kCtrl)}},
      {"\x1b[A\x1bOB", {key(K::Up), key(K::Down)}},
      {"\x1b[1;2A\x1b[1;3B", {key(K::Up, 0, le::kShift), key(K::Down, 0, le::kAlt)}},
      {"\x1b[1;5H\x1b[1;5F", {key(K::Home, 0, le::kCtrl), key(K::End, 0, le::kCtrl)}},
      {"\x1b[5~\x1b[6~\x1b[3~", {key(K::PageUp), key(K::PageDown), key(K::Delete)}},
      {"\x1b[H\x1b[F\x1b[Z", {key(K::Home), key(K::End), key(K::BackTab, 0, le::kShift)}},
      {"\x1b"
       "x",
       {key(K::Char, U'x', le::kAlt)}},
      {"\x1b[<0;5;3M\x1b[<32;6;3M\x1b[<0;6;3m",
       {mouse(M::Down, B::Left, 4, 2), mouse(M::Drag, B::Left, 5, 2), mouse(M::Up, B::Left, 5, 2)}},
      {"\x1b[<64;1;1M\x1b[<65;1;1M",
       {mouse(M::WheelUp, B::None, 0, 0), mouse(M::WheelDown, B::None, 0, 0)}},
      {"\x1b[I\x1b[O", {le::FocusEvent{true}, le::FocusEvent{false}}},
      {"\x1b[200~two\nlines\x1b[201~z", {le::PasteEvent{"two\nlines"}, key(K::Char, U'z')}},
  };
  // The failure message leaves out the first byte, which is ESC in the sequence rows. A row
  // therefore needs at least one byte, since substr(1) throws on an empty string.
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.want) << c.bytes.substr(1);
}

// One decoder serves the whole test, so each step also relies on the previous one having consumed
// its bytes.
TEST(ChatTerminal, IncompleteInputWaitsUntilTheTimeOut) {
  le::Decoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());  // may still become a sequence
  // Passing true says that no more bytes are coming, which turns the pending ESC into the Esc key
  // and removes it from the buffer.
  EXPECT_EQ(d.next(true), std::optional<le::Event>(key(le::Key::Esc)));
  d.feed("\x1b[1;");
  EXPECT_FALSE(d.next());
  // Joined with the bytes kept from the previous feed this reads ESC [1;5A, which is Ctrl with Up.
  d.feed("5A");
  EXPECT_EQ(d.next(), std::optional<le::Event>(key(le::Key::Up, 0, le::kCtrl)));
  d.feed("\xe4\xbd");  // the first two bytes of a three-byte character
  EXPECT_FALSE(d.next());
  d.feed("\xa0");
  EXPECT_EQ(d.next(), std::optional<le::Event>(key(le::Key::Char, U'你')));
}

TEST(ChatMeasure, WidthTruncationAndAnsi) {
  // Escape sequences take no columns, so just the two letters count.
  EXPECT_EQ(li::display_width("\x1b[2mab\x1b[0m"), 2u);
  EXPECT_EQ(li::display_width("你好"), 4u);
  EXPECT_EQ(li::display_width("\xF0\x9F\x98\x80"), 1u);  // above U+FFFF counts one
  // The three dots are part of the limit: 5 columns leave 2 for text.
  EXPECT_EQ(li::truncate_to_width("abcdef", 5), "ab...");
  EXPECT_EQ(li::truncate_to_width("abc", 2), "...");
  // Text that fits exactly is returned without dots.
  EXPECT_EQ(li::truncate_to_width("abc", 3), "abc");
  EXPECT_EQ(sel::strip_ansi("\x1b[38;2;1;2;3mhi\x1b[0m!"), "hi!");
  // Unlike truncate_to_width, a cut here also appends a style reset, so a colour opened in the
  // kept part can't run on. The reset has no width: 3 letters and 3 dots fill the 6 columns.
  EXPECT_EQ(chat::render::fit_to_width("abcdefgh", 6), "abc...\x1b[0m");
  // With no column left for text the dots come alone, without the reset.
  EXPECT_EQ(chat::render::fit_to_width("abcdef", 3), "...");
}

TEST(ChatLayout, RowsWrappingAndTheVisibleWindow) {
  SizeGuard size(20, 24);
  // The regions must meet without overlap: output starts right after row 14 and fills rows 15 to
  // 19, then come the separator on 20 and the input on 21.
  const li::LiveLayout l = li::compute_layout(14, 5);
  EXPECT_EQ(l.separator_row, 20u);
  EXPECT_EQ(l.input_row, 21u);
  EXPECT_EQ(l.scroll_top, 15u);
  EXPECT_EQ(l.scroll_bottom, 19u);

  std::deque<li::OutputEntry> out{{li::OutputEntry::Kind::Text, std::string(25, 'x')},
                                  {li::OutputEntry::Kind::Text, "end\n"}};
  // The 25 characters make rows of 20 and 5, and "end\n" makes "end" and an empty row, four in
  // all. Just the row cut by the wrap ends in a reset.
  const auto lines = li::wrap_output(out, 20);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(20, 'x') + "\x1b[0m");
  EXPECT_EQ(lines[1], std::string(5, 'x'));
  EXPECT_EQ(lines[3], "");  // a text ending in a line break

  // Three lines in a ten-row region sit on its last three rows.
  li::LiveInput ed = with_lines(3);
  std::string buf;
  li::draw_output(buf, 1, 10, ed.output, 0, {});
  // The first row used is 10 - 3 + 1 = 8. Each row is addressed absolutely and erased before its
  // text, so nothing of an earlier drawing stays behind.
  EXPECT_NE(buf.find("\x1b[8;1H\x1b[2Kline 0"), std::string::npos);
  EXPECT_NE(buf.find("\x1b[10;1H\x1b[2Kline 2"), std::string::npos);
  EXPECT_FALSE(li::hit_test(ed, 1, 10, 5, 1));  // empty row above the output
  // Screen positions count from one and the result from zero: row 9 holds the second line, and
  // column 3 becomes 2.
  EXPECT_EQ(li::hit_test(ed, 1, 10, 9, 3),
            (std::optional<std::pair<std::size_t, std::size_t>>{{1, 2}}));
  // Row 11 lies below the region, so it hits nothing.
  EXPECT_FALSE(li::hit_test(ed, 1, 10, 11, 1));
}

TEST(ChatLayout, OutputHistoryCapAndLineEnds) {
  li::LiveInput ed;
  // A CR LF pair is one break and a lone CR is one too, which gives a, b and c.
  li::append_output(ed, "a\r\nb\rc");
  ASSERT_EQ(ed.output.size(), 3u);
  EXPECT_EQ(ed.output[2].text, "c");
  // Together with the three entries above this makes 5004 without a cap. The front being "x" shows
  // that the oldest entries are dropped first; that check holds only while kMaxOutput is at most
  // 5001.
  for (int i = 0; i < 5001; ++i) li::push_entry(ed, {li::OutputEntry::Kind::Text, "x"});
  EXPECT_EQ(ed.output.size(), li::kMaxOutput);
  EXPECT_EQ(ed.output.front().text, "x");
}

TEST(ChatSelection, TextWordsAndHighlight) {
  SizeGuard size(80, 24);
  std::deque<li::OutputEntry> out{{li::OutputEntry::Kind::Text, "hello world"},
                                  {li::OutputEntry::Kind::Text, "\x1b[36mmiddle\x1b[0m line"},
                                  {li::OutputEntry::Kind::Text, "你好 end"}};
  // Columns are half open: 2 to 5 takes columns 2, 3 and 4.
  li::Selection s{0, 2, 0, 5, li::SelectionKind::Char};
  EXPECT_EQ(li::selected_text(out, s), "llo");
  // A selection dragged backwards has its head before its anchor and must give the same text.
  std::swap(s.anchor_col, s.head_col);
  EXPECT_EQ(li::selected_text(out, s), "llo");
  // The first line counts from column 6, the middle one is taken whole and without its colour
  // codes, and the last one stops at column 1, inside a character two columns wide.
  EXPECT_EQ(li::selected_text(out, {0, 6, 2, 1, li::SelectionKind::Char}),
            "world\nmiddle line\n你");  // a wide character cut by the end is whole
  // A line index past the history gives empty text instead of an out-of-range access.
  EXPECT_EQ(li::selected_text(out, {9, 0, 9, 3, li::SelectionKind::Char}), "");

  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(sel::word_at(5, "abc def"), (P{4, 7}));
  // On a space the range is empty and stays at the given column.
  EXPECT_EQ(sel::word_at(3, "abc def"), (P{3, 3}));
  // A column past the end is clamped to the text's length, 7.
  EXPECT_EQ(sel::word_at(20, "abc def"), (P{7, 7}));

  std::string buf;
  li::draw_output(buf, 1, 3, out, 0, {0, 2, 0, 5, li::SelectionKind::Char});
  // The highlight ends with 49, which resets the background alone, so a text colour active there
  // carries on.
  EXPECT_NE(buf.find("he\x1b[48;5;238mllo\x1b[49m world"), std::string::npos);
}

TEST(ChatClipboard, Osc52ForTerminalAndTmux) {
  EXPECT_EQ(sel::osc52_sequence("hi", false), "\x1b]52;c;aGk=\x07");
  // The tmux form wraps the sequence in a passthrough string, in which the inner ESC has to be
  // doubled.
  EXPECT_EQ(sel::osc52_sequence("hi", true), "\x1bPtmux;\x1b\x1b]52;c;aGk=\x07\x1b\\");
  const std::string big(7000, 'a');
  const std::string seq = sel::osc52_sequence(big, false);
  // The input is cut to 6144 bytes, which is 8192 characters of base64. The prefix adds 7 bytes
  // and the closing BEL one.
  EXPECT_EQ(seq.size(), 7 + 8192 + 1u);
  // The 6144 byte limit would keep one byte of the last character. The cut moves back to 6143
  // instead, so no broken UTF-8 is copied.
  std::string straddle(6143, 'a');
  straddle += "你";  // bytes 6143 to 6145
  EXPECT_EQ(sel::osc52_sequence(straddle, false),
            sel::osc52_sequence(std::string(6143, 'a'), false));
}

TEST(ChatCompletion, ResolveAndSuggest) {
  using A = li::CompletionAction::Kind;
  // A single candidate replaces the typed part completely and asks for a space, ready for an
  // argument.
  auto one = li::resolve_completion({"/help"}, 0, 3);
  EXPECT_EQ(one.kind, A::Replace);
  EXPECT_EQ(one.text, "/help");
  EXPECT_TRUE(one.add_space);
  // Several candidates extend the text to their common prefix, here from two characters to three,
  // with no space because the word isn't finished.
  auto common = li::resolve_completion({"/session", "/set"}, 0, 2);
  EXPECT_EQ(common.kind, A::Replace);
  EXPECT_EQ(common.text, "/se");
  EXPECT_FALSE(common.add_space);
  // The typed three characters already equal the common prefix, so there is nothing to insert and
  // the candidates are shown.
  EXPECT_EQ(li::resolve_completion({"/set", "/session"}, 0, 3).kind, A::Show);
  EXPECT_EQ(li::resolve_completion({}, 0, 3).kind, A::NoMatch);

  const std::vector<std::string> none;
  // The suggestion is just the part still to be typed, not the whole command.
  EXPECT_EQ(sc::complete_slash_command("/", 1, none), "publish");
  EXPECT_EQ(sc::complete_slash_command("/a", 2, none), "gent");
  EXPECT_EQ(sc::complete_slash_command("/use", 4, none), " <cap-id|序号>");
  EXPECT_EQ(sc::complete_slash_command("/re", 3, none), "set");
  EXPECT_FALSE(sc::complete_slash_command("/help", 5, none));
  EXPECT_FALSE(sc::complete_slash_command("/refresh", 8, none));
  // After "/use " the candidates come from the passed ids: "co" matches coder and leaves "der".
  EXPECT_EQ(sc::complete_slash_command("/use co", 7, {"coder", "alpha"}), "der");
}

TEST(ChatCompletion, PopupGrids) {
  const std::vector<std::string> none;
  auto task = sc::completion_popup("/task ", 6, 80, none);
  ASSERT_EQ(task.size(), 4u);  // the title and three rows of two columns
  EXPECT_EQ(task[0], "Tab 补全参数 · 6 matches");
  EXPECT_EQ(task[1].rfind("list", 0), 0u);
  // Both names stand in the first row, so the grid really has two columns.
  EXPECT_NE(task[1].find("watch"), std::string::npos);

  std::vector<std::string> ids;
  for (int i = 10; i < 40; ++i) ids.push_back("cap" + std::to_string(i));
  auto caps = sc::completion_popup("/use ", 5, 40, ids);
  ASSERT_EQ(caps.size(), 10u);
  EXPECT_EQ(caps[0], "Tab 补全 cap · 30 matches");
  // The 12 ids left out and the 18 shown add up to the 30 in the title, which counts all matches
  // and not just the visible ones.
  EXPECT_NE(caps[9].find("... +12"), std::string::npos);
  for (const auto& l : caps) EXPECT_LE(li::display_width(l), 40u) << l;

  auto chat_only = sc::completion_popup("/chat", 5, 80, none);
  EXPECT_EQ(chat_only, (std::vector<std::string>{"Tab 补全指令", "/help 查看全部指令"}));
  auto he = sc::completion_popup("/he", 3, 80, none);
  ASSERT_EQ(he.size(), 2u);
  EXPECT_EQ(he[1], "/help - 全部命令");
}

TEST(ChatHeader, EveryLineIsAsWideAsTheTerminal) {
  chat::render::HeaderData d;
  d.net.reachable = true;
  d.net.peer_id = "12D3KooWAbcdefghijklmnop";
  // The second cap has characters two columns wide, so padding by bytes or code points would break
  // the box's right edge.
  d.net.caps = {{"coder", "writes code", "agent"}, {"你好工具", "宽字符描述", "tool"}};
  d.current = {{"12D3KooWAbcdefghijklmnop", "coder", "", std::nullopt, true}};
  d.files_status = "off · /files dry-run . · /files on .";
  d.mascot = chat::make_jelly();
  // The widths cover both sides of the mascot's threshold at 93 and one value below the minimum of
  // 80. COLUMNS belongs to the whole process, so it is unset at the end for later tests.
  for (const char* cols : {"80", "93", "120", "60"}) {
    ::setenv("COLUMNS", cols, 1);
    const std::size_t w = std::max<std::size_t>(std::atoi(cols), 80);
    const auto lines = chat::render::draw_header(d);
    EXPECT_EQ(lines.size(), 16u) << cols;  // eight mascot lines still fit ten info rows
    for (const auto& l : lines) EXPECT_EQ(li::display_width(l), w) << cols << ": " << l;
    bool mascot = false;  // the outline colour of the sprite
    for (const auto& l : lines) mascot = mascot || l.find("36;38;34m") != std::string::npos;
    EXPECT_EQ(mascot, w >= 93) << cols;
  }
  ::setenv("COLUMNS", "abc", 1);
  // A value that isn't a number gives 108, not the minimum of 80.
  EXPECT_EQ(chat::render::header_width(), 108u);
  ::unsetenv("COLUMNS");
}

TEST(ChatMascot, FramesBobAndSway) {
  const auto f0 = chat::Jelly::render_frame(0);
  const auto f2 = chat::Jelly::render_frame(2);
  ASSERT_EQ(f0.size(), 8u);
  for (const auto& l : f0) {
    EXPECT_EQ(li::display_width(l), 16u);
    EXPECT_TRUE(l.ends_with("\x1b[0m"));
  }
  // Rows 0 and 1: the gold tip as lower half blocks in columns 7 and 8.
  EXPECT_EQ(sel::strip_ansi(f0[0]), "       ▄▄       ");
  // The tip fills the lower half of text row 0, so moving down by half a text row already puts it
  // in row 1 and leaves this one blank.
  EXPECT_EQ(sel::strip_ansi(f2[0]), "                ");  // shifted down a row
  EXPECT_NE(f0, chat::Jelly::render_frame(1));
  EXPECT_EQ(chat::Jelly::frame_glyph(0), "\x1b[38;2;40;92;112m~·~\x1b[0m");
}

TEST(ChatSteering, KeysOfTheSteeringLine) {
  using K = le::Key;
  // Sends one key per byte, so it suits ASCII text only; a longer UTF-8 character would arrive in
  // pieces.
  auto type = [](chat::call::SteerState& s, std::string_view text) {
    for (char c : text) chat::call::apply_steer_key(s, {K::Char, static_cast<char32_t>(c), 0});
  };
  chat::call::SteerState s;
  type(s, "ls  -la  ");
  // Ctrl+W first skips the trailing spaces and then removes the word "-la", but keeps the two
  // spaces before it.
  chat::call::apply_steer_key(s, {K::Char, U'w', le::kCtrl});
  EXPECT_EQ(s.text, "ls  ");
  chat::call::apply_steer_key(s, {K::Char, U'b', le::kCtrl});  // not a steering key: a letter
  EXPECT_EQ(s.text, "ls  b");
  // Ctrl+C empties the line and leaves it open for more typing.
  chat::call::apply_steer_key(s, {K::Char, U'c', le::kCtrl});
  EXPECT_EQ(s.text, "");
  EXPECT_FALSE(chat::call::apply_steer_key(s, {K::Enter, 0, 0}));  // blank: ignored
  EXPECT_FALSE(s.closed);
  type(s, "  fix the tests ");
  // Enter queues the trimmed text, closes the line and puts a confirmation in its place, so text
  // no longer holds what was typed.
  EXPECT_TRUE(chat::call::apply_steer_key(s, {K::Enter, 0, 0}));
  EXPECT_EQ(s.queued_line, "fix the tests");
  EXPECT_EQ(s.text, "✓ fix the tests");
  EXPECT_FALSE(chat::call::apply_steer_key(s, {K::Char, U'x', 0}));  // closed
}

TEST(ChatMouse, TheEnvironmentSwitchesReportingOff) {
  // The second member says whether mouse reporting is disabled, so the value "off" maps to false:
  // it turns the switch off, not the mouse. Case and surrounding spaces don't matter.
  const std::pair<const char*, bool> cases[] = {{"Enabled", true}, {" yes ", true}, {"1", true},
                                                {"TRUE", true},    {"0", false},    {"", false},
                                                {"off", false}};
  for (const auto& [value, off] : cases) {
    ::setenv("ZELK_CHAT_DISABLE_MOUSE", value, 1);
    EXPECT_EQ(chat::mouse_disabled(), off) << value;
  }
  ::unsetenv("ZELK_CHAT_DISABLE_MOUSE");
  EXPECT_FALSE(chat::mouse_disabled());
}

// Clipboard programs in order, a failing one followed by the next; with none usable the
// terminal escape goes to standard output, wrapped for tmux when TMUX is set.
TEST(ChatClipboard, ProgramsInTurnThenTheTerminalEscape) {
  zelk::test::TempDir dir;
  // The stream is a temporary and closes at the end of its statement, so the script is completely
  // written before it is made executable and run.
  auto script = [&](const char* name, const std::string& body) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  // It reads all its input before failing, so the failure comes from the exit status and not from
  // a broken pipe.
  script("wl-copy", "cat >/dev/null; exit 3");
  script("xclip", "cat > " + (dir.path() / "got").string());
  {
    // The stubs come first to hide installed programs of the same name; the system directories
    // stay because the stubs themselves need cat.
    zelk::test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(sel::copy_to_clipboard("hello"));
  }
  std::ifstream in(dir.path() / "got");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "hello");

  // A PATH with just an empty directory leaves no clipboard program to find, which forces the
  // escape. It stays in force to the end of the test.
  zelk::test::TempDir empty;
  zelk::test::ScopedEnv path("PATH", empty.path().string());
  for (const bool tmux : {false, true}) {
    zelk::test::ScopedEnv tmux_env("TMUX", tmux ? std::optional<std::string>("") : std::nullopt);
    // Capturing starts before the copy and ends within the same pass, as gtest allows one capture
    // of standard output at a time.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sel::copy_to_clipboard("hi"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), sel::osc52_sequence("hi", tmux));
  }
}
