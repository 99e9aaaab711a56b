/*
 * Runs one chat session from start to end. `run` checks the terminal and the owner identity,
 * probes the daemon, picks the first candidates and builds a `ChatState`. It then hands that state
 * and a `ChatIo` (script or full screen) to `main_loop`. The loop takes one line at a time, offers
 * it to the command dispatcher and passes what is left through the ingress adapter. The text then
 * goes to one candidate or to all current ones at once. The `ChatIo` callbacks hold the state by
 * reference, so it must outlive them, and the editor must be in place before the full-screen
 * callbacks run.
 */
#include "cli/cmds/chat/chat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/chat/dispatch.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/chat/stdout_capture.h"
#include "cli/cmds/chat_args.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/serve_args.h"
#include "cli/line_editor/line_editor.h"
#include "cli/line_editor/terminal.h"
#include "core/log.h"
#include "identity/owner_keys.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::chat {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "zelk::cmds::chat";
// ANSI codes for green, bold, reset, cyan, dim and yellow, in this order. The reset clears bold
// and dim along with the colour, so a style needed after `R` has to be written again.
constexpr const char* G = "\x1b[32m";
constexpr const char* B = "\x1b[1m";
constexpr const char* R = "\x1b[0m";
constexpr const char* C = "\x1b[36m";
constexpr const char* D = "\x1b[2m";
constexpr const char* Y = "\x1b[33m";

// The casts matter: `isspace` is undefined for negative values, and the bytes of UTF-8 text beyond
// ASCII are negative where `char` is signed.
std::string trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void warn(const std::string& message) {
  log::warn(kTarget, message);
}

// The workspace refresh of one fan-out: a new snapshot replaces the stored one.
void refresh_workspace(ChatState& st) {
  if (!st.workspace) return;
  auto fresh = build_workspace_snapshot(st.workspace->root);
  // A failed scan leaves the previous snapshot in place, so the calls of this fan-out still carry
  // the last one that was built.
  if (fresh)
    st.workspace->snapshot = std::move(*fresh);
  else
    call::err(std::string("  ") + Y + "✗" + R +
              " workspace snapshot failed: " + fresh.error().message() + "\n");
}

// Creates the id on first use and returns the same one for later lines to this candidate. The send
// functions overwrite it when a reply names another session, so the stored value is the one the
// conversation last used.
std::string session_for(ChatState& st, const Candidate& c) {
  const std::string key = session_key(c);
  auto it = st.sessions.find(key);
  if (it == st.sessions.end()) it = st.sessions.emplace(key, call::new_session_id()).first;
  return it->second;
}

using Reply = Result<protocol::CallResp>;

// One broadcast member's call.
asio::awaitable<std::pair<Candidate, Reply>> broadcast_one(
    Candidate c, std::string text, std::string session, call::CallSettings settings,
    std::optional<WorkspaceSnapshot> snap, std::optional<fs::path> root, http::Client client) {
  call::ChatCallBody body;
  // Exactly one of the two address fields is filled; `is_peer_id` decides whether `addr` is a bare
  // peer id or a full address.
  if (c.is_peer_id)
    body.peer_id = c.addr;
  else
    body.peer = c.addr;
  body.capability = c.cap;
  body.input = nlohmann::json{{"message", text}, {"prompt", text}};
  body.session_id = session;
  body.workspace_snapshot = std::move(snap);
  body.reverse_tools = settings.reverse_tools;
  body.reverse_tool_policy = settings.reverse_tool_policy;
  body.auto_approve_prefixes = settings.auto_approve_prefixes;
  body.trust_host_fs = settings.trust_host_fs;
  const std::string url = network::trim_base(settings.api) + "/call";
  auto posting = call::post_call(client, url, std::move(body), settings.timeout_secs);
  Reply reply = co_await std::move(posting);
  if (reply) {
    // The patch is handled inside the member's own task, as soon as its reply is there. With
    // several members, patches can therefore land in another order than the answers are printed.
    PatchApplyOutcome p = apply_result_patch_if_workspace(reply->result, root, settings.confirm);
    // A missing code compares unequal to the string, so a signed result without a code is logged
    // too; only the invalid-signature code holds the entry back.
    if (p.signature_sha256 && p.code != std::optional<std::string>("patch-signature-invalid")) {
      const log::Field fields[] = {{"signature_sha256", *p.signature_sha256}};
      log::emit({log::Level::info, kTarget, "workspace patch signature accepted", fields});
    }
  }
  co_return std::make_pair(std::move(c), std::move(reply));
}

// The payload is optional so that a receive that ends in an error has an empty value to give, even
// if `T` has no default constructor. The concurrent variant allows sender and receiver to run on
// different threads.
template <class T>
using TaskChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

// Takes the channel by shared pointer, which keeps it alive until the send is over even if the
// waiting side has gone. The send error goes into `ec` and is dropped, because nobody awaits this
// detached coroutine.
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskChannel<T>> ch, asio::awaitable<T> task) {
  std::optional<T> value(co_await std::move(task));
  boost::system::error_code ec;
  co_await ch->async_send(boost::system::error_code{}, std::move(value),
                          asio::redirect_error(asio::use_awaitable, ec));
}

// Starts a task on the executor now and hands its result over later: the tasks of one line
// run at the same time, and the loop awaits them in member order.
template <class T>
std::shared_ptr<TaskChannel<T>> start_task(asio::any_io_executor ex, asio::awaitable<T> task) {
  // One slot is enough for the single result and lets the send finish at once. With no slot, a
  // finished task would stay suspended until the loop reached its turn.
  auto ch = std::make_shared<TaskChannel<T>>(ex, 1);
  asio::co_spawn(ex, run_task<T>(ch, std::move(task)), asio::detached);
  return ch;
}

// Gives nothing when the channel reports an error; the send loops then skip that member and go on
// with the next.
template <class T>
asio::awaitable<std::optional<T>> await_task(std::shared_ptr<TaskChannel<T>> ch) {
  boost::system::error_code ec;
  std::optional<T> value =
      co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return value;
}

// Prefers the text in the result and falls back to the summary. With neither, the answer is empty;
// unlike `call::answer_of`, as its declaration describes it, there is no JSON fallback.
std::string answer_text(const protocol::CallResp& reply) {
  if (auto t = render::result_text(reply.result)) return strip_controls(*t);
  return strip_controls(reply.summary.value_or(""));
}

// The whole trimmed answer must be the marker. " [SKIP]\n" trims to 6 bytes and matches in any
// letter case, while "[skip] because" has 14 bytes and is an ordinary answer. The Chinese form is
// longer than 6 bytes in UTF-8, so it has to be compared before the length test.
bool is_skip(std::string_view answer) {
  const std::string t = trim_ws(answer);
  if (t == "[跳过]") return true;
  if (t.size() != 6) return false;
  std::string lower = t;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "[skip]";
}

std::string one_decimal(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

// The script path's line source: the lines of the file, echoed after the prompt.
ChatIo script_io(ChatState& st) {
  // Sets `read_line` and leaves the other callbacks empty. `main_loop` tests each of them before
  // calling it, so header, history and outcome steps drop out in a script run.
  ChatIo io;
  io.read_line = [&st](const std::string& prompt,
                       bool) -> asio::awaitable<std::optional<std::string>> {
    // The end of the script looks like end of input to `main_loop`, which then ends the chat; the
    // line break closes the last output line.
    if (!st.script || st.script_index >= st.script->size()) {
      call::out("\n");
      co_return std::nullopt;
    }
    std::string line = (*st.script)[st.script_index++];
    call::out(prompt + line + "\n");
    co_return line;
  };
  return io;
}

// A question on the terminal itself, answered with a line there: the answer is yes only for
// "y" or "yes" (any case); an empty line, an unreadable terminal or anything else is no.
bool ask_on_tty(const std::string& question) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  // Without a controlling terminal nobody can agree, so the answer is no.
  if (fd < 0) return false;
  const std::string text = question + " [y/N] ";
  [[maybe_unused]] auto w = ::write(fd, text.data(), text.size());
  std::string answer;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal can interrupt the read without any input having arrived; without the retry it would
    // count as an answer of no.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    // Bytes past the 64th are read but dropped. Stopping early instead would leave the rest of the
    // line for the next reader of the terminal.
    if (answer.size() < 64) answer += c;
  }
  ::close(fd);
  answer = trim_ws(answer);
  for (char& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return answer == "y" || answer == "yes";
}

// Root and change lines are stripped of control characters before they are shown, since an escape
// sequence in a file name could repaint the question. Two changes end in "apply 2 change(s)? [y/N]
// ".
bool confirm_patch_on_tty(const fs::path& root, const std::vector<std::string>& changes) {
  std::string q = "[chat] apply workspace patch to " + strip_controls(root.string()) + "?\n";
  for (const auto& c : changes) q += "  " + strip_controls(c) + "\n";
  q += "apply " + std::to_string(changes.size()) + " change(s)?";
  return ask_on_tty(q);
}

// Xterm modes: 1000 reports button presses, 1002 adds motion while a button is held, 1006 selects
// the SGR coordinate format. `kMouseOff` undoes them in reverse order and is also part of the
// screen guard's exit text.
constexpr const char* kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr const char* kMouseOff = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";

// The full-screen line source and output history.
ChatIo screen_io(ChatState& st) {
  namespace li = live_input;
  // The callbacks look up `st.input` when they run, not when they are made. `run` fills it before
  // it calls this function, and dereferencing it while empty would be undefined.
  ChatIo io;
  // Commands print to standard output, where the next redraw of the output region would wipe their
  // text. With this set, `main_loop` captures it and adds it to the history.
  io.capture_commands = true;
  io.read_line = [&st](const std::string& first_prompt,
                       bool continuing) -> asio::awaitable<std::optional<std::string>> {
    std::string prompt = first_prompt;
    for (;;) {
      li::LiveInput& ed = *st.input;
      std::vector<std::string> words;
      // Built again on each pass because the roster can differ from one line to the next. `unique`
      // removes only neighbouring duplicates, so the sort has to come first.
      for (const auto& r : st.roster) words.push_back(r.id);
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      ed.use_words = std::move(words);
      // Computed from the current header height, which a repaint can change, and stored in
      // `st.screen` for `read_input`. `show_queued` passes the same second argument; with
      // different values the areas would jump between the two paths.
      const li::LiveLayout layout = li::compute_layout(st.header_rows, 5);
      st.screen.full = layout;
      std::string buf;
      li::draw_output_region(buf, layout, ed);
      li::draw_input_area(buf, layout, prompt, "", 0, ed.use_words);
      li::write_out(buf);
      li::ReadOutcome got;
      {
        // The guard lives only in this block, so the terminal is back in its normal mode before
        // the line is returned and a command or a question can use it.
        auto raw = line_editor::RawMode::enable(0);  // switching errors are ignored
        const bool mouse = !mouse_disabled();
        if (mouse) li::write_out(kMouseOn);
        // The header source gets its own copy of the data, so redraws during this read show the
        // state as it was when the read began.
        const render::HeaderData head = header_data(st);
        const li::HeaderSource header = [head] { return render::draw_header(head); };
        got = li::read_input(ed, prompt, header, st.header_rows, st.screen);
        if (mouse) li::write_out(kMouseOff);
      }
      // Kept on disk after every line, so that a signal loses nothing typed.
      if (got.kind == li::ReadOutcome::Kind::Submitted && !trim_ws(got.text).empty())
        li::save_history(ed);
      if (got.kind == li::ReadOutcome::Kind::Submitted) co_return std::move(got.text);
      if (got.kind == li::ReadOutcome::Kind::Eof) co_return std::nullopt;
      // Interrupted: the line being continued is dropped and reading starts again.
      st.line_buf.clear();
      // Reading starts on a fresh line, so the continuation prompt that may have been passed in
      // gives way to the normal one.
      prompt = st.prompt;
      (void)continuing;
    }
  };
  io.append_output = [&st](const std::string& text) { li::append_output(*st.input, text); };
  io.show_outcome = [&st](const call::CallOutcome& o) {
    li::LiveInput& ed = *st.input;
    // Answer, footer and error are independent: a call that broke off can leave both an answer and
    // an error, and each then gets its own entry.
    if (o.answer) {
      std::string a = *o.answer;
      while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
      if (!a.empty()) li::append_output(ed, std::string(C) + "⏺" + R + " " + a);
    }
    if (o.footer) {
      li::push_entry(ed, {li::OutputEntry::Kind::Text, *o.footer});
      // The empty entry puts a blank line between this exchange and the next.
      li::push_entry(ed, {li::OutputEntry::Kind::Text, {}});
    }
    if (o.error) li::append_output(ed, std::string(Y) + "✗" + R + " " + *o.error);
  };
  io.clear_output = [&st] { li::clear_output(*st.input); };
  io.save_history = [&st] { li::save_history(*st.input); };
  io.repaint_header = [&st] {
    // The painted height is stored because later layouts start below the header; a stale count
    // would let the output region overlap it or leave a gap.
    st.header_rows = static_cast<std::uint32_t>(render::paint_header(header_data(st)));
  };
  io.show_queued = [&st](const std::string& line) {
    li::LiveInput& ed = *st.input;
    // A queued line was typed during the previous answer and does not pass through `read_input`,
    // so it is put into the history and drawn here.
    li::push_user_message(ed, st.prompt, line);
    const li::LiveLayout layout = li::compute_layout(st.header_rows, 5);
    st.screen.full = layout;
    std::string buf;
    li::draw_output_region(buf, layout, ed);
    li::draw_steer_area(buf, layout, st.prompt, "", 0);
    // Leaves the cursor in the first column of the scroll region's last row: with `scroll_bottom`
    // at 20 the sequence is ESC[20;1H.
    buf += "\x1b[" + std::to_string(layout.scroll_bottom) + ";1H";
    li::write_out(buf);
  };
  // A program that takes the terminal gets the whole of it: the scroll region goes back to full
  // height and the screen is cleared (the line reader has already left raw mode and turned
  // mouse reporting off). Afterwards the header is painted again; the next read redraws the
  // output and the input area.
  io.with_terminal = [&st](const std::function<void()>& program) {
    li::write_out("\x1b[r\x1b[2J\x1b[H");
    program();
    li::write_out("\x1b[2J\x1b[H");
    // Only marks the header. `main_loop` clears the flag before each dispatch and repaints after
    // it, so this takes effect when the program was started by a command.
    st.header_dirty = true;
  };
  io.call_view = [&st]() -> std::optional<call::CallView> {
    call::CallView v;
    v.prompt = st.prompt;
    v.header_rows = st.header_rows;
    // `std::function` needs a copyable callable; the shared pointer makes copies cheap and lets
    // them use one unchanging set of header data.
    auto head = std::make_shared<const render::HeaderData>(header_data(st));
    v.redraw_header = [head] { return render::draw_header(*head); };
    // Points into `st.input`, so the editor must not be replaced while a call still uses this
    // view.
    v.editor = &*st.input;
    // Line ends and leading carriage returns serve the live screen and would disturb a stored
    // entry: "\r  done\n" is kept as "  done", and a line with nothing else in it is dropped.
    v.keep = [&st](std::string_view line) {
      std::string t(line);
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      while (!t.empty() && t.front() == '\r') t.erase(t.begin());
      if (!t.empty()) li::append_output(*st.input, t);
    };
    return v;
  };
  return io;
}

}  // namespace

// The label is stripped before it is cut, so control characters do not take part in the 28-column
// limit. Sticky mode has no prefix; the final return covers a value outside the enum.
std::string build_prompt(ChatMode mode, const std::vector<Candidate>& current) {
  const std::string label =
      render::fit_to_width(strip_controls(render::current_label(current)), 28);
  const std::string tail = std::string(G) + B + label + R + " " + C + "❯" + R + " ";
  switch (mode) {
    case ChatMode::sticky:
      return tail;
    case ChatMode::route:
      return std::string(D) + "route:" + R + tail;
    case ChatMode::broadcast:
      return std::string(D) + "multi:" + R + tail;
    case ChatMode::roundtable:
      return std::string(D) + "round:" + R + tail;
  }
  return tail;
}

// File trust and time limit come from the state, the rest from the start options. The settings are
// built anew for each single call, broadcast or round, so a change in the state applies from the
// next one.
call::CallSettings call_settings(const ChatState& state, const ChatOptions& options) {
  call::CallSettings s;
  s.api = options.api;
  s.reverse_tools = options.reverse_tools;
  s.reverse_tool_policy = options.reverse_tool_policy;
  s.auto_approve_prefixes = options.auto_approve_prefixes;
  s.trust_host_fs = state.trust_host_fs;
  s.timeout_secs = state.timeout_secs;
  // On the full screen standard output may be captured while a patch waits for its answer:
  // the question goes to the terminal itself.
  s.confirm =
      state.script_mode ? PatchConfirm(confirm_on_stdin) : PatchConfirm(confirm_patch_on_tty);
  return s;
}

std::string files_status(const ChatState& state) {
  if (!state.workspace) return "off · /files dry-run . · /files on .";
  return "on: " + std::to_string(state.workspace->snapshot.files.size()) + " files · " +
         state.workspace->root.string();
}

render::HeaderData header_data(const ChatState& state) {
  render::HeaderData d;
  d.net = state.net;
  d.current = state.current;
  d.targets = state.targets;
  d.mode = state.mode;
  d.k = state.k;
  d.timeout_secs = state.timeout_secs;
  d.files_status = files_status(state);
  d.mascot = state.mascot;
  return d;
}

// Only the listed words switch the mouse off, in any letter case and with blanks around them. An
// unset variable, "0" or "off" leaves it on.
bool mouse_disabled() {
  const char* v = std::getenv("ZELK_CHAT_DISABLE_MOUSE");
  if (!v) return false;
  std::string t = trim_ws(v);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "on" || t == "yes" || t == "true" || t == "enable" || t == "enabled";
}

asio::awaitable<void> broadcast_send(ChatState& st, const ChatOptions& options, std::string text) {
  refresh_workspace(st);
  auto ex = co_await asio::this_coro::executor;
  const call::CallSettings settings = call_settings(st, options);
  std::optional<WorkspaceSnapshot> snap;
  std::optional<fs::path> root;
  if (st.workspace) {
    snap = st.workspace->snapshot;
    root = st.workspace->root;
  }
  using T = std::pair<Candidate, Reply>;
  std::vector<std::shared_ptr<TaskChannel<T>>> tasks;
  // `session_for` runs here and each task gets copies of its text, settings, snapshot and client.
  // The tasks therefore never touch `st`, and only this coroutine changes the session map.
  for (const Candidate& c : st.current)
    tasks.push_back(start_task<T>(
        ex, broadcast_one(c, text, session_for(st, c), settings, snap, root, st.client)));
  // Waiting in start order keeps the output in member order. A slow first member delays the
  // printing of the others, not their calls.
  for (auto& task : tasks) {
    auto waiting = await_task<T>(task);
    std::optional<T> done = co_await std::move(waiting);
    if (!done) continue;
    const Candidate& c = done->first;
    const std::string header = std::string(D) + "─── [" + C + strip_controls(c.cap) + D + "@" +
                               render::short_peer_id(strip_controls(c.addr)) + D + "] ───" + R +
                               "\n";
    if (!done->second) {
      call::err(header + "  " + Y + "✗" + R + " " + strip_controls(done->second.error().message()) +
                "\n");
      continue;
    }
    call::out(header + answer_text(*done->second) + "\n");
    // The session id in the reply replaces the stored one, so the next line continues where the
    // peer says this one ended.
    if (done->second->session_id) st.sessions[session_key(c)] = *done->second->session_id;
  }
}

asio::awaitable<void> roundtable_send(ChatState& st, const ChatOptions& options, std::string text) {
  // The transcript is part of the chat state and outlives this call, so later lines show the
  // members the earlier exchanges as well.
  st.transcript.push_back({"user", text, now_ms()});
  auto ex = co_await asio::this_coro::executor;
  for (std::uint64_t r = 1; r <= st.rounds; ++r) {
    if (st.rounds > 1)
      call::out("[round " + std::to_string(r) + "/" + std::to_string(st.rounds) + "]\n");
    refresh_workspace(st);
    const call::CallSettings settings = call_settings(st, options);
    std::optional<WorkspaceSnapshot> snap;
    std::optional<fs::path> root;
    if (st.workspace) {
      snap = st.workspace->snapshot;
      root = st.workspace->root;
    }
    std::string members;
    for (const auto& c : st.current) {
      if (!members.empty()) members += "\n";
      members += "  - " + c.cap + "：" + c.description;
    }
    using T = call::TargetCallResult;
    std::vector<std::shared_ptr<TaskChannel<T>>> tasks;
    // All prompts of a round are built before any of its answers is added to the transcript. With
    // three members and two rounds, round 1 shows each the user's new line but no answer to it;
    // round 2 adds the answers of the other two, unless they skipped or failed.
    for (const auto& c : st.current) {
      std::string transcript;
      for (const auto& e : st.transcript) {
        // A member is not shown its own entries. The match is by cap, so the same cap on two peers
        // counts as one speaker.
        if (e.speaker == c.cap) continue;
        if (!transcript.empty()) transcript += "\n\n---\n\n";
        transcript += "[" + e.speaker + "]\n" + e.text;
      }
      // Tells the member its role, the other members and how to pass. The marker asked for here
      // has to stay one that `is_skip` recognises, or passes would be printed and recorded as
      // answers.
      const std::string intro =
          "这是一个 roundtable 群聊。\n你的角色：" + c.cap +
          "\n\n群里所有成员（包括你自己）+ 各自专长：\n" + members +
          "\n\n# 跳过规则（重要）\n如果用户最新问题**完全不在你的白名单职责**（其他 agent "
          "更擅长），你可以**直接跳过本轮**，回复**单独一个词**：\n\n[跳过]\n\n后面什么解释都不加。"
          "这样不会污染群里 transcript。\n\n如果别人的话你想补充 / 反驳 / 引用，可以正常说话（≤ "
          "400 "
          "字）。\n如果用户的问题就是你专长，正常回答（≤ 400 字）。";
      const std::string prompt = intro + "\n\n# 本轮记录（按时序）\n\n" + transcript +
                                 "\n\n# 你的回应（≤ 400 字 或 [跳过]）";
      tasks.push_back(
          start_task<T>(ex, call::send_to_target(c, prompt, session_for(st, c), settings,
                                                 session_key(c), snap, root, st.client)));
    }
    for (auto& task : tasks) {
      auto waiting = await_task<T>(task);
      std::optional<T> done = co_await std::move(waiting);
      if (!done) continue;
      const std::string cap = strip_controls(done->target.cap);
      if (!done->reply) {
        call::out(std::string(D) + "─── [" + C + cap + D + "] ───" + R + "\n");
        call::err(std::string("  ") + Y + "✗" + R + " " +
                  strip_controls(done->reply.error().message()) + "\n\n");
        // A failed call adds nothing to the transcript, so the other members do not see it in
        // later rounds.
        continue;
      }
      const std::string answer = answer_text(*done->reply);
      // A pass is shown in one line with its time but is neither recorded nor used to update the
      // session id, because the `continue` comes before both.
      if (is_skip(answer)) {
        call::out(std::string(D) + "─── [" + cap + "] ─── 跳过" + R + "  " + D + "(" +
                  one_decimal(done->elapsed_secs) + "s)" + R + "\n\n");
        continue;
      }
      // `substr` shortens to what is there, so an id with fewer than 8 characters is shown whole.
      const std::string sid = done->reply->session_id ? done->reply->session_id->substr(0, 8) : "?";
      call::out(std::string(D) + "─── [" + C + cap + D + "] ───" + R + "\n" + answer + "\n" + D +
                "  (" + one_decimal(done->elapsed_secs) + "s · sid=" + strip_controls(sid) + ")" +
                R + "\n\n");
      // Stores the cap as it came, not the stripped form used for printing, because the own-entry
      // check above compares it with `c.cap`.
      st.transcript.push_back({done->target.cap, answer, now_ms()});
      // The label is the session key given to `send_to_target`, so the id lands under the entry
      // that `session_for` reads.
      if (done->reply->session_id) st.sessions[done->label] = *done->reply->session_id;
    }
  }
}

asio::awaitable<void> main_loop(ChatState& st, const ChatOptions& options, ChatIo& io) {
  using dispatch::DispatchOutcome;
  for (;;) {
    st.prompt = build_prompt(st.mode, st.current);
    std::string input;
    if (st.queued_line) {
      // A line entered while the last answer streamed goes before new input. The exchange empties
      // the slot, so the line is sent once.
      input = *std::exchange(st.queued_line, std::nullopt);
      if (io.show_queued) io.show_queued(input);
    } else {
      bool done = false;
      for (;;) {
        const std::string prompt = st.line_buf.empty() ? st.prompt : std::string(D) + ".. " + R;
        auto reading = io.read_line(prompt, !st.line_buf.empty());
        std::optional<std::string> got = co_await std::move(reading);
        if (!got) {
          if (io.save_history) io.save_history();
          done = true;
          break;
        }
        // A trailing backslash continues the line: "foo\" followed by "bar" becomes "foo", a line
        // break and "bar". The backslash itself is removed, and a non-empty `line_buf` selects the
        // ".. " prompt.
        if (!got->empty() && got->back() == '\\') {
          st.line_buf += got->substr(0, got->size() - 1) + "\n";
          continue;
        }
        st.line_buf += *got;
        input = std::exchange(st.line_buf, std::string());
        break;
      }
      if (done) co_return;
    }
    const std::string line = trim_ws(input);
    if (line.empty()) continue;
    // Cleared before the command runs, so that a repaint afterwards stems from this command alone.
    st.header_dirty = false;
    std::optional<stdout_capture::StdoutCapture> capture;
    if (io.capture_commands) capture = stdout_capture::start();
    DispatchContext ctx{st, options, io};
    auto dispatching = dispatch::dispatch(ctx, line);
    DispatchOutcome outcome = co_await std::move(dispatching);
    // The capture has to end before the header is repainted, or the header's own output would land
    // in the captured text instead of on the screen.
    if (capture) {
      std::string text = lossy_utf8(stdout_capture::finish(std::move(*capture)));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty() && io.append_output) io.append_output(text);
    }
    if (st.header_dirty && !st.script_mode && io.repaint_header) io.repaint_header();
    // Any outcome other than these two means the line was no command and is sent as chat text.
    if (outcome == DispatchOutcome::Handled) continue;
    if (outcome == DispatchOutcome::Quit) {
      if (io.save_history) io.save_history();
      call::out("\x1b[r");
      co_return;
    }
    // Chat text travels through the terminal ingress adapter.
    std::string text = line;
    // Each successful push is matched by one `next`. Leaving out the read would make later lines
    // receive the text of earlier ones. If the push or the read fails, `text` still holds the raw
    // line.
    auto pushing = st.adapter->push_line(line);
    Result<void> pushed = co_await std::move(pushing);
    if (!pushed) {
      warn("[chat] push_line failed: " + pushed.error().message() + "; falling back to raw msg");
    } else {
      auto next = st.ingress->next();
      std::optional<ingress::IngressItem> item = co_await std::move(next);
      if (!item) {
        warn("[chat] ingress stream ended unexpectedly; falling back");
      } else if (auto* e = std::get_if<ingress::IngressError>(&*item)) {
        warn("[chat] ingress stream error: " + e->message + "; falling back to raw msg");
      } else {
        const auto& m = std::get<ingress::IngressMessage>(*item);
        auto t = m.payload.find("text");
        // A message without a string under "text" gives an empty text, not the raw line; the
        // fallback covers only ingress failures.
        text = t != m.payload.end() && t->is_string() ? t->get<std::string>() : std::string();
      }
    }
    // Route mode repeats the search with the stored query, not with the line just typed. A failed
    // or empty search keeps the previous candidates, so the chat can go on with the last known
    // peer.
    if (st.mode == ChatMode::route && st.route_query) {
      auto finding = network::find_candidates(st.client, options.api, *st.route_query, st.k);
      Result<std::vector<Candidate>> found = co_await std::move(finding);
      if (found && !found->empty()) st.current = std::move(*found);
    }
    if (st.mode == ChatMode::sticky || st.mode == ChatMode::route) {
      if (st.current.empty()) {
        call::out(std::string(Y) + "✗" + R + " 还没有当前 cap。用 " + C + "/use" + R +
                  " <cap-id> 或 " + C + "/find" + R + " <描述> 先选一个。\n");
        continue;
      }
      const call::CallSettings settings = call_settings(st, options);
      // Taken out only after the check for a current cap, so a line that could not be sent leaves
      // them for the next one. The exchange makes them go with a single line; the multi-target
      // modes do not touch them.
      std::vector<protocol::Attachment> attachments = std::exchange(st.attachments, {});
      // The call gets a pointer to this local, which stays in the coroutine frame until the await
      // below is over. In script mode there is no view and the pointer is null.
      std::optional<call::CallView> view = io.call_view ? io.call_view() : std::nullopt;
      auto calling =
          call::call_candidate(text, st.current.front(), st.client, st.sessions, st.workspace,
                               settings, std::move(attachments), view ? &*view : nullptr);
      call::CallOutcome result = co_await std::move(calling);
      if (io.show_outcome) io.show_outcome(result);
      st.queued_line = result.queued_line;
    } else {
      // The answers of several caps go into the output history whole, so that a redraw
      // keeps them.
      std::optional<stdout_capture::StdoutCapture> fan_capture;
      if (io.capture_commands) fan_capture = stdout_capture::start();
      if (st.mode == ChatMode::broadcast) {
        auto sending = broadcast_send(st, options, text);
        co_await std::move(sending);
      } else {
        auto sending = roundtable_send(st, options, text);
        co_await std::move(sending);
      }
      if (fan_capture) {
        std::string shown = lossy_utf8(stdout_capture::finish(std::move(*fan_capture)));
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        if (!shown.empty() && io.append_output) io.append_output(shown);
      }
    }
  }
}

// Copies what the command line offers. The fields not set here, such as `files`, the reverse-tool
// settings and `trust_host_fs`, keep their `ChatOptions` defaults.
ChatOptions options_from(const zelk::cmds::Chat& args) {
  ChatOptions o;
  o.api = args.api;
  o.embed = args.embed;
  o.query = args.query;
  o.peer = args.peer;
  o.peer_id = args.peer_id;
  o.cap = args.cap;
  o.script = args.script;
  o.k = args.k;
  o.mode = args.mode;
  return o;
}

asio::awaitable<Result<void>> run(ChatOptions options) {
  const bool script_mode = options.script.has_value();
  // Both ends must be terminals, because the editor reads keys from descriptor 0 and draws on
  // standard output. A script needs neither.
  if (!script_mode && !(::isatty(0) && ::isatty(1)))
    co_return Error(
        "[chat] 非交互终端（stdin/stdout 不是 TTY）；请在真实终端运行，批量聊天用 `zelk chat "
        "--script <file>`，后台常驻节点用 `zelk --daemon` 或 `zelk serve --api-port 7878`");
  const fs::path owner_path = identity::zelk_dir() / "owner.json";
  std::error_code ec;
  // The overload with `ec` does not throw for an unreadable path; `exists` then sees an error
  // status and the file counts as missing.
  if (!fs::exists(fs::status(owner_path, ec))) {
    if (script_mode)
      co_return Error("owner 身份未初始化；请先在交互终端运行 `zelk`，选择生成/恢复身份");
    if (!fs::exists(fs::status(owner_path, ec))) {
      Result<void> wizard = ::zelk::cli::cmds::entry::first_run_wizard();
      if (!wizard) co_return wizard.error();
    }
  }
  ChatState st;
  st.k = options.k;
  st.route_query = options.query;
  st.script_mode = script_mode;
  st.trust_host_fs = options.trust_host_fs;
  st.mode = options.mode;
  st.history_path = identity::zelk_dir() / "chat-history";
  auto probing = network::probe_daemon(st.client, options.api);
  st.net = co_await std::move(probing);
  // A daemon is started only for the default local address; any other address names one that this
  // process would not bring up by starting its own.
  if (!st.net.reachable && network::trim_base(options.api) == "http://127.0.0.1:7878") {
    if (!script_mode) call::err("[chat] daemon 不响应，正在后台启动...\n");
    auto started = ::zelk::cmds::daemon::start(::zelk::cmds::Start{});
    if (!started) {
      if (!script_mode) call::err("[chat] daemon 启动失败：" + started.error().message() + "\n");
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // At most 20 waits of 300 ms, so 6 seconds plus the time of the probes, and it ends at the
      // first reply. If the daemon stays silent the chat still opens, with `net` marked
      // unreachable.
      for (int i = 0; i < 20 && !st.net.reachable; ++i) {
        timer.expires_after(std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        auto again = network::probe_daemon(st.client, options.api);
        st.net = co_await std::move(again);
      }
    }
  }
  if (options.files) {
    auto snap = snapshot_workspace_at(*options.files);
    // At start a failed snapshot ends the run, whereas a failed refresh later only prints a
    // message and keeps the old one.
    if (!snap) co_return snap.error();
    char mb[32];
    // Bytes divided by 1024 × 1024: a total of 1572864 is shown as "1.5".
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(snap->second.total_bytes) / 1048576.0);
    call::out("[chat] files on: " + std::to_string(snap->second.files.size()) + " files, " + mb +
              " MB from " + snap->first.string() + "\n");
    st.workspace = WorkspaceFiles{snap->first, std::move(snap->second)};
  } else {
    const fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) co_return Error("current_dir: " + ec.message());
    // Sending the working directory to the network is opt-in: the question defaults to no.
    if (!script_mode &&
        ask_on_tty("信任并同步当前工作目录给网络 cap？\n  " + cwd.string() +
                   "\n\n远端只能看到一份 session 副本；修改会以签名 patch "
                   "校验后写回本机。\n也可以先拒绝，然后在 chat 里运行 `/files dry-run .` "
                   "预览，确认后用 `/files on .` 开启。")) {
      auto snap = snapshot_workspace_at(cwd.string());
      if (!snap) co_return snap.error();
      char mb[32];
      std::snprintf(mb, sizeof mb, "%.1f",
                    static_cast<double>(snap->second.total_bytes) / 1048576.0);
      call::out("[chat] workspace trusted: " + std::to_string(snap->second.files.size()) +
                " files, " + mb + " MB\n");
      st.workspace = WorkspaceFiles{snap->first, std::move(snap->second)};
    }
  }
  std::string owner_id = "owner-unknown";
  auto keys = identity::owner_keys::OwnerKeyFile::load(owner_path);
  if (keys)
    owner_id = keys->owner_id;
  else
    warn("[chat] could not load owner keys for CliAdapter; falling back to anon: " +
         keys.error().message());
  // Every line reaches the adapter through push_line: its read task would otherwise take
  // standard input, which the chat needs for its own questions.
  st.adapter = std::make_shared<ingress::adapters::cli::CliAdapter>(
      owner_id, st.net.peer_id.value_or("device-unknown"), -1);
  auto starting = st.adapter->start();
  Result<void> started = co_await std::move(starting);
  if (!started) {
    warn("[chat] CliAdapter start failed: " + started.error().message() + "; ingress disabled");
    // Gives `main_loop` a stream object to call even though the adapter did not start.
    st.ingress = ingress::never_yielding();
  } else {
    st.ingress = st.adapter->take_stream();
  }
  const std::string own = st.net.peer_id.value_or("");
  // The most specific choice wins: an address with a cap, then a peer id with a cap, then a cap of
  // the local daemon, then a search. An address starting with "/" is sent as a full address,
  // anything else as a peer id.
  if (options.peer && options.cap) {
    st.current = {Candidate{*options.peer, *options.cap, *options.cap, std::nullopt,
                            options.peer->empty() || !options.peer->starts_with('/')}};
  } else if (options.peer_id && options.cap) {
    st.current = {Candidate{*options.peer_id, *options.cap, *options.cap, std::nullopt, true}};
  } else if (options.cap) {
    // A cap the local daemon does not have leaves `current` empty; the chat still opens and asks
    // for a choice when a line is sent.
    if (auto local = network::local_target(st.net, *options.cap)) st.current = {*local};
  } else if (options.query) {
    auto finding = network::find_candidates(st.client, options.api, *options.query, st.k);
    Result<std::vector<Candidate>> found = co_await std::move(finding);
    if (!found) co_return found.error();
    st.current = std::move(*found);
    auto targeting = network::find_targets(st.client, options.api, *options.query, own, st.k);
    Result<std::vector<ChatTarget>> targets = co_await std::move(targeting);
    if (!targets) co_return targets.error();
    network::merge_targets(st.targets, std::move(*targets));
    if (st.current.empty()) {
      call::out("[chat] 没找到匹配的 capability\n");
      // A search without hits is an ordinary end with a message, not an error, so the caller gets
      // success.
      co_return ok();
    }
  }
  for (const auto& c : st.current)
    if (auto t = network::target_from_hit(c, own)) network::merge_targets(st.targets, {*t});
  network::reload_contact_targets(st.targets, own);
  // Has to follow the merges above, because the roster is built from the daemon's caps and the
  // complete target list.
  st.roster = network::merge_cap_rows(st.net.caps, st.targets);
  st.mascot = dispatch::make_jelly_pet("jelly");
  // Every way out of the full screen puts back the scroll region, mouse reporting and the
  // terminal's settings (signals included).
  std::optional<line_editor::ScreenGuard> screen_guard;
  if (!script_mode) {
    // Row 999 is past the bottom of usual terminals, which clamp it to the last row; the shell's
    // prompt then starts below the chat. The guard is set before anything is drawn, so a way out
    // during the first paint is covered too.
    screen_guard.emplace(0, std::string(kMouseOff) + "\x1b[r\x1b[999;1H\r\n");
    live_input::write_out("\x1b[r\x1b[2J\x1b[H");
    // The height must be known before the first read, whose layout starts from it.
    st.header_rows = static_cast<std::uint32_t>(render::paint_header(header_data(st)));
  }
  if (script_mode) {
    std::ifstream in(*options.script, std::ios::binary);
    if (!in) co_return Error("read " + *options.script + ": " + std::strerror(errno));
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<std::string> lines;
    std::string text = buf.str();
    std::size_t pos = 0;
    // "a\r\nb\n" gives "a" and "b": the carriage return is removed and the final line break adds
    // no empty line. Empty lines in the middle are kept here and skipped by `main_loop`.
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string l = text.substr(pos, end - pos);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(std::move(l));
      pos = end + 1;
    }
    st.script = std::move(lines);
  }
  if (!script_mode) {
    live_input::LiveInput editor;
    editor.history_path = st.history_path;
    editor.history = live_input::load_history(st.history_path);
    editor.events = std::make_shared<line_editor::EventSource>(0);
    // The editor is completed first and then moved into the state, where the screen callbacks find
    // it.
    st.input = std::move(editor);
  }
  ChatIo io = script_mode ? script_io(st) : screen_io(st);
  // End of input and the quit outcome both return from the loop normally, so both reach the stop
  // of the background publishers below.
  auto looping = main_loop(st, options, io);
  co_await std::move(looping);
  // The publishers started from the chat end with it (their servers and registrations too).
  auto stopping = st.background->stop_all(std::chrono::seconds(5));
  co_await std::move(stopping);
  co_return ok();
}

}  // namespace zelk::cli::cmds::chat
