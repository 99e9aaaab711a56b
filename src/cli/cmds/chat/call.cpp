/*
 * Sends one line of chat to a capability through the HTTP call endpoint and shows the reply on the
 * terminal. call_candidate builds the request and first awaits stream_call, which prints answer
 * pieces as they arrive; if that fails early enough to try again, it falls back to one plain
 * post_call. send_to_target is the quiet variant: it goes straight to post_call and hands the
 * reply back to its caller. During a stream, a reader thread queues keys, and a spinner task draws
 * the status line and applies those keys to the steering line. The spinner's mutex guards what
 * that task and the stream share, and terminal writes through out and err take one common lock.
 */
#include "cli/cmds/chat/call.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/call.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/chat/render.h"
#include "cli/line_editor/line_editor.h"
#include "cli/transcripts_pull.h"
#include "codec/codec.h"
#include "core/log.h"
#include "core/uuid.h"
#include "http/client.h"

namespace zelk::cli::cmds::chat::call {

namespace asio = boost::asio;

// The size is tied to random_verb_index, which draws from 0 to 147; change both together when
// verbs are added or removed.
const std::array<SpinnerVerb, 148> SPINNER_VERBS = {{
#include "cli/cmds/chat/spinner_verbs.inc"
}};

namespace {

constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kSpin = "\x1b[38;2;48;70;110m";

// Shared by out and err so that their texts never mix. Spinner methods call out while holding
// their own mutex, so code that holds this lock must not go on to take the spinner's.
std::mutex& out_lock() {
  static std::mutex m;
  return m;
}

// Goes by the wording of the error, so it depends on the HTTP client keeping "timed out" in its
// message. Without a match a timeout is reported as an ordinary transport error.
bool timed_out(const Error& e) {
  return e.message().find("timed out") != std::string::npos;
}

std::string timeout_text(std::uint64_t secs) {
  return "timeout after " + std::to_string(secs) + "s";
}

// A member that is there but is not a string counts as missing, so a numeric id, for example,
// gives the fallback.
std::string text_or(const nlohmann::json& obj, const char* name, std::string fallback) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Gives the fewest decimals that read back as the same double. 42.0 becomes "42" by way of the
// whole-number branch; 0.25 fails at one decimal and stops at two. The caller must have checked
// that v is a number, since get<double> throws otherwise.
std::string shortest_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = v.get<double>();
  // The 1e18 bound keeps the cast within the range of long long.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18)
    return std::to_string(static_cast<long long>(d));
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*f", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  while (s.find('.') != std::string::npos && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Counts UTF-8 characters, not bytes, so a cut never splits one. With n = 2, "aéb" steps 1 byte
// and then 2, and gives the three bytes of "aé".
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes.
    // A stray continuation byte counts as one character, which keeps the loop moving on malformed
    // text.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  // A sequence cut off at the end of the input can push i past the size, hence the min.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// In raw mode the terminal does not turn a newline into a return to column one, so "a\nb" must go
// out as "a\r\nb" or the second line starts where the first ended.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// Key events read by the key-reader thread, waiting for the call's task.
struct KeyQueue {
  // Guards keys, which the reader thread appends to and Spinner::take_keys empties.
  std::mutex m;
  std::deque<line_editor::KeyEvent> keys;
};

// Reads terminal events on a thread of its own while a streamed call runs, with the
// terminal in raw mode; stops and leaves raw mode when dropped.
class KeyReader {
 public:
  // Raw mode is requested in the initialiser list, before the thread starts. The outcome is not
  // looked at here: keys are read whether or not raw mode could be set.
  KeyReader(std::shared_ptr<line_editor::EventSource> events, std::shared_ptr<KeyQueue> queue)
      : raw_(line_editor::RawMode::enable(0)) {
    // The thread holds its own shared pointers and does not capture this, so it touches no member
    // of the reader.
    thread_ = std::thread([stop = stop_, events = std::move(events), queue = std::move(queue)] {
      while (!stop->load()) {
        // The short poll lets the loop look at the stop flag often, which bounds how long the
        // destructor waits in join.
        auto got = events->poll(std::chrono::milliseconds(50));
        if (!got) {
          // Without this pause a source that keeps failing would make the loop spin at full speed.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        if (!*got) continue;
        // Terminal events of other kinds are read and dropped.
        if (auto* k = std::get_if<line_editor::KeyEvent>(&**got)) {
          std::lock_guard g(queue->m);
          queue->keys.push_back(*k);
        }
      }
    });
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  // Joins before the members go, so raw mode is left only after the thread has stopped reading.
  ~KeyReader() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // Declared after stop_ and before thread_: members are destroyed in reverse order, and the
  // thread object must go before the terminal mode is restored.
  Result<line_editor::RawMode> raw_;
  std::thread thread_;
};

// The spinner of one streamed call: on from the start of the stream to the first piece
// of the answer; a task of its own prints the status line every 120 ms meanwhile. On the
// full screen the same task keeps the header and the steering line current and takes the
// keys typed meanwhile.
struct Spinner {
  // Guards the changing state below. view and keys are set before the task is spawned and not
  // changed afterwards, which is why the task may read them without the lock.
  std::mutex m;
  // Goes from true to false once and is never set back; after that tick draws nothing.
  bool on = true;
  // True while a status line stands on the screen, so stop knows whether there is one to clear.
  bool status_shown = false;
  bool done = false;  // the call ended: the task stops
  std::size_t verb = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point verb_since = start;
  std::optional<CallView> view;  // the full screen, when there is one
  SteerState steer;
  std::shared_ptr<KeyQueue> keys;

  // Turns it off for good, clearing the status line.
  void stop() {
    // Held while the line is cleared too. tick checks on under the same lock, so no status line
    // can appear over the answer once stop has returned. A second call does nothing.
    std::lock_guard g(m);
    on = false;
    if (status_shown) {
      out("\r\x1b[2K");
      status_shown = false;
    }
  }
  void finish() {
    // Must come before the lock below is taken: stop locks the same mutex, which is not recursive.
    stop();
    std::lock_guard g(m);
    done = true;
  }
  // Needs view to be set; callers check it first.
  live_input::LiveLayout layout() const { return live_input::compute_layout(view->header_rows, 5); }
  // The steering line redrawn, the cursor put back where the answer goes on.
  std::string steer_box() const {
    // The escape is split into two literals because a hex escape takes in every hex digit that
    // follows, so "\x1b7" would be read as one oversized number. ESC 7 saves the cursor and ESC 8
    // restores it. Call with m held, as steer is read here.
    std::string buf =
        "\x1b"
        "7";
    live_input::draw_steer_area(buf, layout(), view->prompt, steer.text, steer.cursor);
    return buf +
           "\x1b"
           "8";
  }
  bool tick() {
    std::lock_guard g(m);
    if (!on) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - verb_since >= std::chrono::seconds(4)) {
      // Passing the current verb makes sure the new one differs, so the change after four seconds
      // can be seen.
      verb = random_verb_index(true, verb);
      verb_since = now;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    // The first second shows as "1s" and not "0s".
    if (secs < 1) secs = 1;
    std::string text;
    if (view) {
      text =
          "\x1b"
          "7";
      const std::vector<std::string> head =
          view->redraw_header ? view->redraw_header() : std::vector<std::string>{};
      // Terminal rows count from 1 and the vector from 0. Every header row is cleared, so with
      // three rows and a two-line header the third is left blank and keeps no old text.
      for (std::size_t n = 1; n <= view->header_rows; ++n) {
        text += "\x1b[" + std::to_string(n) + ";1H\x1b[2K";
        if (n - 1 < head.size()) text += head[n - 1];
      }
      live_input::draw_steer_area(text, layout(), view->prompt, steer.text, steer.cursor);
      text +=
          "\x1b"
          "8";
    }
    // Header, steering line and status go out in one write, so no other output can land between
    // saving and restoring the cursor.
    out(text + "\r\x1b[2K" + kSpin + "✻ " + SPINNER_VERBS[verb].present + "..." + kReset + " " +
        kDim + "(" + std::to_string(secs) + "s)" + kReset);
    status_shown = true;
    return true;
  }
  // Applies the keys that came since the last look.
  void take_keys() {
    // Without the full screen there is no key queue and nothing to apply.
    if (!keys) return;
    std::deque<line_editor::KeyEvent> got;
    {
      std::lock_guard g(keys->m);
      // Swapping keeps the reader thread's lock short. The queue lock is released before m is
      // taken, so the two are never held together.
      got.swap(keys->keys);
    }
    std::lock_guard g(m);
    bool changed = false;
    // Enter closes the line, so keys behind it in the same batch are dropped. The line is redrawn
    // once per batch, not once per key.
    for (const auto& k : got)
      if (!steer.closed && apply_steer_key(steer, k)) changed = true;
    if (changed && view) out(steer_box());
  }
};

}  // namespace detail

namespace {

using detail::KeyQueue;
using detail::KeyReader;
using detail::Spinner;

// Runs detached and may outlive stream_call by one wait, so it shares ownership of the spinner.
// Without the full screen it ends as soon as the spinner is off; with it, it goes on until done,
// so that keys still work while the answer is streaming.
asio::awaitable<void> spin(std::shared_ptr<Spinner> spinner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  using clock = std::chrono::steady_clock;
  const bool screen = spinner->view.has_value();
  auto next_tick = clock::now();
  for (;;) {
    {
      std::lock_guard g(spinner->m);
      if (spinner->done) break;
    }
    spinner->take_keys();
    if (clock::now() >= next_tick) {
      const bool spinning = spinner->tick();
      if (!spinning && !screen) break;
      next_tick = clock::now() + std::chrono::milliseconds(120);
    }
    // On the full screen the loop wakes every 20 ms so typing feels prompt, while next_tick still
    // limits the status line to one redraw per 120 ms, about every sixth pass.
    timer.expires_after(screen ? std::chrono::milliseconds(20) : std::chrono::milliseconds(120));
    boost::system::error_code ec;
    // The error goes into ec, so an interrupted wait does not throw out of the detached task.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void log_accepted(const PatchApplyOutcome& o, std::string_view target) {
  // Any other code is still logged: a patch may be turned down for a different reason after its
  // signature was accepted.
  if (!o.signature_sha256 || o.code == std::optional<std::string>("patch-signature-invalid"))
    return;
  const log::Field fields[] = {{"signature_sha256", *o.signature_sha256}};
  log::emit({log::Level::info, target, "workspace patch signature accepted", fields});
}

// Prints nothing when no change was applied or rejected, even if a code or hint is set. With raw
// set, each line starts and ends with a carriage return.
void print_patch_lines(const PatchApplyOutcome& o, bool raw, const CallView* view) {
  if (o.applied + o.rejected == 0) return;
  const std::string lead = raw ? "\r" : "";
  const std::string end = raw ? "\r\n" : "\n";
  std::string text = lead + kDim + "workspace: applied " + std::to_string(o.applied) +
                     " change(s), " + std::to_string(o.rejected) + " conflict(s)" + kReset + end;
  if (o.code)
    text += lead + kDim + "workspace: " + *o.code + ": " + o.message.value_or("patch rejected") +
            kReset + end;
  if (o.recovery_hint) text += lead + kDim + "workspace: " + *o.recovery_hint + kReset + end;
  out(text);
  if (view && view->keep) {
    std::string kept;
    // The kept copy drops the carriage returns, which serve only the live terminal.
    for (char ch : text)
      if (ch != '\r') kept += ch;
    view->keep(kept);
  }
}

http::Request json_post(const std::string& url, const ChatCallBody& body) {
  http::Headers headers;
  headers.set("content-type", "application/json");
  return http::client_request("POST", url, std::move(headers), codec::to_json(body));
}

}  // namespace

void out(std::string_view text) {
  std::lock_guard g(out_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Answer pieces often end in the middle of a line, so without a flush they could sit in the
  // buffer unseen.
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::lock_guard g(out_lock());
  // Flushing stdout first keeps the two streams in order when both go to the same terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Returns whether the line must be redrawn. The cursor is a byte offset into the text, and each
// edit leaves it at the start of a character or at the end. After Enter has closed the line, keys
// change nothing.
bool apply_steer_key(SteerState& st, const line_editor::KeyEvent& key) {
  namespace le = line_editor;
  if (st.closed) return false;
  std::string& t = st.text;
  std::size_t& c = st.cursor;
  // Keeps the erase and insert calls below in range if the text was made shorter elsewhere.
  c = std::min(c, t.size());
  const bool ctrl = key.mods == le::kCtrl;
  switch (key.key) {
    case le::Key::Backspace:
      if (c == 0) return false;
      {
        // Removes a whole character: in "aé" with the cursor at 3, the boundary is 1, so two bytes
        // go and the cursor ends at 1.
        const std::size_t p = live_input::prev_boundary(t, c);
        t.erase(p, c - p);
        c = p;
      }
      return true;
    case le::Key::Delete:
      if (c >= t.size()) return false;
      t.erase(c, live_input::next_boundary(t, c) - c);
      return true;
    case le::Key::Left:
      if (c == 0) return false;
      c = live_input::prev_boundary(t, c);
      return true;
    case le::Key::Right:
      if (c >= t.size()) return false;
      c = live_input::next_boundary(t, c);
      return true;
    case le::Key::Home:
      c = 0;
      return true;
    case le::Key::End:
      c = t.size();
      return true;
    case le::Key::Enter: {
      std::string trimmed = t;
      // The cast matters: isspace is undefined for negative values, which UTF-8 bytes give where
      // char is signed.
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
      std::size_t b = 0;
      while (b < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[b]))) ++b;
      trimmed.erase(0, b);
      // A blank line is not queued and leaves the steering line open for more typing.
      if (trimmed.empty()) return false;
      // Taken before the check mark is put in front of the shown text, so the queued line holds
      // just what was typed.
      st.queued_line = trimmed;
      t = "✓ " + trimmed;
      c = 0;
      st.closed = true;
      return true;
    }
    case le::Key::Char:
      break;
    default:
      return false;
  }
  if (ctrl) {
    switch (key.ch) {
      case U'a':
        c = 0;
        return true;
      case U'e':
        c = t.size();
        return true;
      // Ctrl-C only empties the steering line here, just as Ctrl-U does; it does not end the call.
      case U'c':
      case U'u':
        t.clear();
        c = 0;
        return true;
      // Deletes the word before the cursor along with the blanks after it. In "fix the bug " with
      // the cursor at 12, end moves to 11, the last space before it is at 7, and bytes 8 to 11 go,
      // leaving "fix the ".
      case U'w': {
        std::size_t end = c;
        while (end > 0 && std::isspace(static_cast<unsigned char>(t[end - 1]))) --end;
        const std::size_t space = t.substr(0, end).rfind(' ');
        const std::size_t from = space == std::string::npos ? 0 : space + 1;
        t.erase(from, c - from);
        c = from;
        return true;
      }
      default:
        break;
    }
  }
  const std::string bytes = live_input::encode_utf8(key.ch);
  t.insert(c, bytes);
  c += bytes.size();
  return true;
}

std::size_t random_verb_index(bool avoid_repeat, std::size_t previous) {
  // The generator's 2.5 KB of state lives on the heap: as a thread_local object it would sit
  // in the static TLS block that every thread of every process zeroes at its start.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  // Both bounds are included, so this covers each of the 148 entries of SPINNER_VERBS.
  std::uniform_int_distribution<std::size_t> dist(0, 147);
  // Draws again on a repeat. With 148 choices a second round is rare.
  for (;;) {
    const std::size_t v = dist(*rng);
    if (!avoid_repeat || v != previous) return v;
  }
}

// Sorts the text of one chunk into answer, notice or nothing. Text that is not a JSON object, has
// no string "type" or has an unknown type is shown word for word, so an answer that happens to be
// JSON is not lost.
FrameNotice decode_stream_text(std::string_view text) {
  // The last argument turns exceptions off; bad input gives a discarded value instead.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return AnswerText{std::string(text)};
  auto type_it = v.find("type");
  if (type_it == v.end() || !type_it->is_string()) return AnswerText{std::string(text)};
  const std::string type = type_it->get<std::string>();
  if (type == "chunk") {
    auto t = v.find("text");
    if (t != v.end() && t->is_string()) return AnswerText{t->get<std::string>()};
    return Nothing{};
  }
  if (type == "task-progress") {
    std::string percent;
    // A percent of 12.5 with the message "indexing" gives "[progress] 12.5% indexing"; without a
    // numeric percent the line is "[progress] indexing".
    if (auto p = v.find("percent"); p != v.end() && p->is_number())
      percent = " " + shortest_number(*p) + "%";
    return NoticeLine{"[progress]" + percent + " " + text_or(v, "message", "progress")};
  }
  const std::string id = text_or(v, "id", "?");
  const std::string tool = text_or(v, "tool", "?");
  if (type == "reverse-tool-call") {
    // Names the one input member worth showing for a known tool, such as command for shell.exec.
    // For other tools the summary stays empty, so their input is not shown.
    std::string member;
    if (tool == "fs.read" || tool == "fs.list" || tool == "fs.write")
      member = "path";
    else if (tool == "shell.exec")
      member = "command";
    else if (tool == "user.confirm")
      member = "prompt";
    std::string summary;
    if (!member.empty())
      if (auto in = v.find("input"); in != v.end() && in->is_object())
        if (auto m = in->find(member); m != in->end() && m->is_string())
          summary = member + "=" + first_chars(m->get<std::string>(), 120);
    return NoticeLine{"[reverse-tool] request id=" + id + " tool=" + tool + " " + summary};
  }
  if (type == "reverse-tool-result") {
    // Only a string "error" marks a failed result; if it is absent or of another type, the line
    // says ok.
    if (auto e = v.find("error"); e != v.end() && e->is_string())
      return NoticeLine{"[reverse-tool] result id=" + id + " tool=" + tool + " errorCode=" +
                        text_or(v, "errorCode", "unknown") + " error=" + e->get<std::string>()};
    return NoticeLine{"[reverse-tool] result id=" + id + " tool=" + tool + " ok"};
  }
  return AnswerText{std::string(text)};
}

std::optional<std::string> flag_value(const std::vector<std::string>& words,
                                      std::string_view flag) {
  // Adding to i rather than subtracting from size() keeps an empty list from wrapping around. A
  // flag that is the last word has no value, and the first match wins, whatever the next word
  // looks like.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == flag) return words[i + 1];
  return std::nullopt;
}

// Steps are by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 8388608 gives "8.0 MB".
std::string size_text(std::uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576)
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Limit on the encoded request, 8388608 bytes unless the environment sets another. Anything other
// than a positive decimal number, with one optional plus sign, falls back to the default, and so
// does zero.
std::uint64_t max_body_bytes() {
  const char* v = std::getenv("ZELK_CHAT_CALL_MAX_BODY_BYTES");
  if (!v) return 8388608;
  std::string_view s = v;
  if (s.starts_with('+')) s.remove_prefix(1);
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow.
  if (s.empty() || s.size() > 19) return 8388608;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 8388608;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n == 0 ? 8388608 : n;
}

// Tenths below one second and whole seconds from there on: 0.44 gives "0.4s" and 12.6 gives "13s".
std::string elapsed_text(float secs) {
  char buf[32];
  if (secs < 1.0f)
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(secs));
  else
    std::snprintf(buf, sizeof buf, "%.0fs", std::round(static_cast<double>(secs)));
  return buf;
}

std::string new_session_id() {
  return uuid::v4();
}

// Takes the first that exists: the text found in the result, a summary that is not empty, then the
// whole result as indented JSON.
std::string answer_of(const CallResp& reply) {
  if (auto t = render::result_text(reply.result)) return *t;
  if (reply.summary && !reply.summary->empty()) return *reply.summary;
  // dump throws on strings that are not valid UTF-8; the answer is then empty and the call still
  // counts as done.
  try {
    return reply.result.dump(2);
  } catch (...) {
    return {};
  }
}

asio::awaitable<Result<CallResp>> post_call(const http::Client& client, std::string url,
                                            ChatCallBody body, std::uint64_t timeout_secs) {
  (void)client;  // the reply, body included, must come within the limit: a client of its own
  auto made = http::Client::create({.timeout = std::chrono::seconds(timeout_secs)});
  if (!made) co_return made.error();
  http::Request req = json_post(url, body);
  auto sending = made->send(std::move(req));
  Result<http::Response> res = co_await std::move(sending);
  if (!res) {
    if (timed_out(res.error())) co_return Error(timeout_text(timeout_secs));
    co_return Error("POST " + url + ": " + res.error().message());
  }
  // Only 2xx replies are decoded. Any other status becomes an error that carries the body, so the
  // server's own explanation reaches the user.
  if (res->status >= 200 && res->status <= 299) {
    auto reply = codec::from_json<CallResp>(res->body);
    if (!reply) co_return Error("error decoding response body: " + reply.error().message());
    co_return std::move(*reply);
  }
  co_return Error("HTTP " + std::to_string(res->status) + " " +
                  std::string(http::reason_phrase(res->status)) + ": " + res->body);
}

// Returns at the first result or failure. The second field of StreamFailure tells call_candidate
// whether it may post the call again: true if the stream never opened or the server reported an
// error before any answer text came, false once a repeat could run work twice or show output
// twice.
asio::awaitable<std::variant<StreamResult, StreamFailure>> stream_call(const CallView* view,
                                                                       const http::Client& client,
                                                                       std::string url,
                                                                       ChatCallBody body,
                                                                       std::uint64_t timeout_secs) {
  (void)client;
  // On the full screen the keys typed during the call become the steering line; the reader
  // starts before the request goes out.
  auto spinner = std::make_shared<Spinner>();
  std::optional<KeyReader> key_reader;
  if (view && view->editor && view->editor->events) {
    // The spinner gets a view only when there are keys to read; otherwise it draws just the status
    // line, even if the caller passed a view.
    spinner->view = *view;
    spinner->keys = std::make_shared<KeyQueue>();
    key_reader.emplace(view->editor->events, spinner->keys);
  }
  auto queued = [&]() -> std::optional<std::string> {
    std::lock_guard g(spinner->m);
    return spinner->steer.queued_line;
  };
  // Ends the spinner task on every way out, including when the coroutine is destroyed early.
  // Declared after key_reader, so it runs first: the status line is cleared before the reader
  // thread is joined and raw mode is left.
  struct FinishSpinner {
    std::shared_ptr<Spinner> s;
    ~FinishSpinner() { s->finish(); }
  } finish_on_exit{spinner};
  auto made = http::Client::create({.timeout = std::chrono::seconds(timeout_secs)});
  if (!made) co_return StreamFailure{made.error().message(), true, std::nullopt};
  http::Request req = json_post(url, body);
  auto opening = made->open(std::move(req));
  Result<http::Response> head = co_await std::move(opening);
  if (!head) {
    if (timed_out(head.error())) co_return StreamFailure{timeout_text(timeout_secs), true, {}};
    co_return StreamFailure{"POST " + url + ": " + head.error().message(), true, {}};
  }
  if (head->status >= 400 && head->status <= 599)
    co_return StreamFailure{"HTTP status " + std::to_string(head->status) + " " +
                                std::string(http::reason_phrase(head->status)) + " for url (" +
                                url + ")",
                            true, std::nullopt};
  {
    // Restarts the clock now that the reply has opened, so the seconds shown leave out the wait
    // for the connection. This comes before the task is spawned, so its first status line already
    // has these values.
    std::lock_guard g(spinner->m);
    spinner->verb = random_verb_index(false, 0);
    spinner->start = std::chrono::steady_clock::now();
    spinner->verb_since = spinner->start;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, spin(spinner), asio::detached);
  auto done_verb = [&] {
    std::lock_guard g(spinner->m);
    return std::string(SPINNER_VERBS[spinner->verb].past);
  };
  // Holds received text that does not yet make up a full event.
  std::string buffer;
  // The answer as printed so far, without colours or added carriage returns. While it is empty,
  // the answer mark has not been printed.
  std::string shown;
  bool answer_began = false;
  for (;;) {
    auto reading = head->stream->next();
    Result<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece) {
      spinner->stop();
      out("\r\x1b[K");
      const std::string why =
          timed_out(piece.error()) ? timeout_text(timeout_secs) : piece.error().message();
      co_return StreamFailure{why, false, queued()};
    }
    // A result event returns from inside the loop, so reaching the end of the stream means none
    // came.
    if (!*piece) co_return StreamFailure{"SSE stream ended without result", false, queued()};
    buffer += lossy_utf8(**piece);
    std::size_t cut;
    // A blank line ends an event. A network piece may hold several events or part of one: after
    // "event: chunk\ndata: {}\n\neve" the first is handled and "eve" waits for the next piece.
    while ((cut = buffer.find("\n\n")) != std::string::npos) {
      const std::string block_text = buffer.substr(0, cut);
      buffer.erase(0, cut + 2);
      std::vector<cmds::call::SseBlock> blocks = cmds::call::split_sse(block_text);
      if (blocks.empty()) continue;
      std::string event = blocks.front().event;
      std::string data = blocks.front().data;
      while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back())))
        data.pop_back();
      // Events with no data, or only blanks, are skipped.
      if (data.empty()) continue;
      if (event == "chunk") {
        // Must come before any printing, or the next tick would erase the line the answer is on.
        spinner->stop();
        nlohmann::json v = nlohmann::json::parse(data, nullptr, false);
        if (v.is_discarded() || !v.is_object() || !v.contains("text") || !v["text"].is_string())
          continue;
        // Set for notices as well as answer text, so an error after either is not retried.
        answer_began = true;
        FrameNotice notice = decode_stream_text(v["text"].get<std::string>());
        if (auto* a = std::get_if<AnswerText>(&notice)) {
          // Control characters from the other side could move the cursor or change the terminal's
          // state, so they are removed before printing. The same cleaned text becomes the stored
          // answer.
          const std::string safe = strip_controls(a->text);
          std::string text;
          if (shown.empty()) text = std::string("\r\x1b[K") + kCyan + "⏺" + kReset + " ";
          shown += safe;
          out(text + crlf(safe));
        } else if (auto* n = std::get_if<NoticeLine>(&notice)) {
          std::string text;
          // A notice needs a line of its own, so an answer that stopped in mid-line is ended
          // first.
          if (!shown.empty() && shown.back() != '\n' && shown.back() != '\r') text = "\r\n";
          out(text + kDim + strip_controls(n->line) + kReset + "\r\n");
          if (view && view->keep) view->keep(std::string(kDim) + strip_controls(n->line) + kReset);
        }
      } else if (event == "error") {
        spinner->stop();
        out("\r\x1b[K");
        nlohmann::json v = nlohmann::json::parse(data, nullptr, false);
        std::string message = "(unknown)";
        if (!v.is_discarded() && v.is_object() && v.contains("message") && v["message"].is_string())
          message = v["message"].get<std::string>();
        co_return StreamFailure{"server: " + strip_controls(message), !answer_began, queued()};
      } else if (event == "result") {
        auto reply = codec::from_json<CallResp>(data);
        if (!reply)
          co_return StreamFailure{
              "parse result frame: " + strip_controls(data) + ": " + reply.error().message(), false,
              std::nullopt};
        spinner->stop();
        StreamResult result;
        // No answer text was streamed, so it is taken from the reply. Otherwise the text is
        // already on the screen and only its line has to be ended, and the streamed text, not the
        // reply's, is stored as the answer.
        if (shown.empty()) {
          result.answer = strip_controls(answer_of(*reply));
          out(std::string("\r\x1b[K") + kCyan + "⏺" + kReset + " " + crlf(result.answer) +
              "\r\n");
        } else {
          out(shown.back() == '\n' || shown.back() == '\r' ? "\r" : "\r\n");
          result.answer = shown;
        }
        result.reply = std::move(*reply);
        result.verb_done = done_verb();
        result.queued_line = queued();
        co_return result;
      }
    }
  }
}

// The client, sessions, workspace and settings are held by reference and must outlive the awaited
// call. On success the outcome has an answer and a footer; on failure it has an error, and a line
// queued meanwhile is dropped.
asio::awaitable<CallOutcome> call_candidate(std::string line, Candidate candidate,
                                            const http::Client& client,
                                            std::map<std::string, std::string>& sessions,
                                            std::optional<WorkspaceFiles>& workspace,
                                            const CallSettings& settings,
                                            std::vector<protocol::Attachment> attachments,
                                            const CallView* view) {
  // Workspace warnings stay in the output history on the full screen.
  auto workspace_line = [view](const std::string& text) {
    err(text + "\n");
    if (view && view->keep) view->keep(text);
  };
  if (workspace) {
    // Rebuilt before each call so that edits made since the last one are sent. If that fails, the
    // user is warned and the previous snapshot is used.
    auto fresh = build_workspace_snapshot(workspace->root);
    if (fresh)
      workspace->snapshot = std::move(*fresh);
    else
      workspace_line(std::string("  ") + kYellow + "✗" + kReset +
                     " workspace snapshot failed: " + fresh.error().message());
  }
  const std::string key = session_key(candidate);
  ChatCallBody body;
  // Read before the id is stored on the next line; the other way round it would always be false.
  body.new_session = !sessions.contains(key);
  if (body.new_session) sessions[key] = new_session_id();
  if (candidate.is_peer_id)
    body.peer_id = candidate.addr;
  else
    body.peer = candidate.addr;
  body.capability = candidate.cap;
  body.input = nlohmann::json{{"message", line}, {"prompt", line}};
  body.session_id = sessions[key];
  if (workspace) body.workspace_snapshot = workspace->snapshot;
  body.reverse_tools = settings.reverse_tools;
  body.reverse_tool_policy = settings.reverse_tool_policy;
  body.auto_approve_prefixes = settings.auto_approve_prefixes;
  body.trust_host_fs = settings.trust_host_fs;
  body.attachments = std::move(attachments);
  // The whole encoded request is measured, not just the files. If it is too large the snapshot is
  // dropped and the call goes on without it: 9437184 bytes against the default gives "request 9.0
  // MB exceeds limit 8.0 MB".
  if (body.workspace_snapshot) {
    const std::uint64_t length = codec::to_json(body).size();
    const std::uint64_t limit = max_body_bytes();
    if (length > limit) {
      char mb[32];
      std::snprintf(mb, sizeof mb, "%.1f",
                    static_cast<double>(body.workspace_snapshot->total_bytes) / 1048576.0);
      // This count and the megabytes above are read before reset empties the snapshot, as the
      // warning needs both.
      const std::size_t files = body.workspace_snapshot->files.size();
      body.workspace_snapshot.reset();
      workspace_line(std::string("  ") + kYellow + "✗" + kReset +
                     " workspace snapshot skipped for this call: request " + size_text(length) +
                     " exceeds limit " + size_text(limit) + " (" + std::to_string(files) +
                     " files, " + mb + " MB). Use /files dry-run . and .zelkignore to narrow it.");
    }
  }
  const std::string base = network::trim_base(settings.api);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  };
  // Passes a copy of body, because the fallback below may have to send the same request again.
  auto streaming = stream_call(view, client, base + "/call?stream=1", body, settings.timeout_secs);
  std::variant<StreamResult, StreamFailure> streamed = co_await std::move(streaming);
  CallOutcome outcome;
  std::optional<std::string> new_session;
  if (auto* ok = std::get_if<StreamResult>(&streamed)) {
    if (workspace) {
      PatchApplyOutcome p = apply_result_patch(ok->reply.result, workspace->root, settings.confirm);
      print_patch_lines(p, true, view);
      log_accepted(p, "zelk::cmds::chat::call");
    }
    // The elapsed time is read after the patch step, so it includes any wait for the user to
    // confirm changes.
    const std::string footer = std::string(kSpin) + "✻" + kReset + " " + kDim + ok->verb_done +
                               " for " + elapsed_text(elapsed()) + kReset;
    out("\r" + footer + "\r\n\r\n");
    outcome.queued_line = ok->queued_line;
    outcome.answer = ok->answer;
    outcome.footer = footer;
    new_session = ok->reply.session_id;
  } else {
    StreamFailure& failed = std::get<StreamFailure>(streamed);
    outcome.queued_line = failed.queued_line;
    // Posting again could run the call a second time or repeat text already on the screen, so the
    // failure is final.
    if (!failed.may_retry) {
      const std::string text = "stream failed: " + failed.message;
      err(std::string("  ") + kYellow + "✗" + kReset + " " + text + "\n");
      outcome.error = text;
      outcome.queued_line.reset();  // dropped with the failed call
      co_return outcome;
    }
    auto posting = post_call(client, base + "/call", body, settings.timeout_secs);
    Result<CallResp> plain = co_await std::move(posting);
    if (!plain) {
      const std::string text = "stream failed: " + failed.message +
                               "; fallback failed: " + strip_controls(plain.error().message());
      err(std::string("  ") + kYellow + "✗" + kReset + " " + text + "\n");
      outcome.error = text;
      outcome.queued_line.reset();  // dropped with the failed call
      co_return outcome;
    }
    if (workspace) {
      PatchApplyOutcome p = apply_result_patch(plain->result, workspace->root, settings.confirm);
      print_patch_lines(p, false, view);
      log_accepted(p, "zelk::cmds::chat::call");
    }
    const std::string answer = strip_controls(answer_of(*plain));
    // The time runs from the start of the streaming attempt, so a fallback's footer counts both
    // tries.
    const std::string footer = std::string(kSpin) + "✻" + kReset + " " + kDim + "completed for " +
                               elapsed_text(elapsed()) + kReset;
    out(std::string("\r\x1b[K") + kCyan + "⏺" + kReset + " " + crlf(answer) + "\r\n" + footer +
        "\r\n\r\n");
    outcome.answer = answer;
    outcome.footer = footer;
    new_session = plain->session_id;
  }
  if (new_session) {
    auto ex = co_await asio::this_coro::executor;
    transcripts_pull::spawn_auto_pull(ex, settings.api, *new_session);
    // The id in the reply replaces the one sent, so the next call to this candidate continues the
    // session the server chose.
    sessions[key] = *new_session;
  }
  co_return outcome;
}

// Takes its arguments by value, so the coroutine owns what it needs even if the caller's copies
// are gone by the time it runs. It prints no answer and leaves session ids to the caller; a failed
// call comes back as the error in the result.
asio::awaitable<TargetCallResult> send_to_target(Candidate target, std::string line,
                                                 std::optional<std::string> session_id,
                                                 CallSettings settings, std::string label,
                                                 std::optional<WorkspaceSnapshot> snapshot,
                                                 std::optional<std::filesystem::path> root,
                                                 http::Client client) {
  ChatCallBody body;
  if (target.is_peer_id)
    body.peer_id = target.addr;
  else
    body.peer = target.addr;
  body.capability = target.cap;
  // "prompt" as well: bridged caps require it, and a member that cannot read its turn
  // would fail every round.
  body.input = nlohmann::json{{"message", line}, {"prompt", line}};
  body.session_id = session_id;
  body.workspace_snapshot = std::move(snapshot);
  body.reverse_tools = settings.reverse_tools;
  body.reverse_tool_policy = settings.reverse_tool_policy;
  body.auto_approve_prefixes = settings.auto_approve_prefixes;
  body.trust_host_fs = settings.trust_host_fs;
  const std::string url = network::trim_base(settings.api) + "/call";
  const auto start = std::chrono::steady_clock::now();
  // body can be moved here because there is no second attempt that would need it.
  auto posting = post_call(client, url, std::move(body), settings.timeout_secs);
  Result<CallResp> reply = co_await std::move(posting);
  if (reply) {
    PatchApplyOutcome p = apply_result_patch_if_workspace(reply->result, root, settings.confirm);
    log_accepted(p, "zelk::cmds::chat::call");
  }
  // Measured after the patch step, and for failed calls as well.
  const float elapsed =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  co_return TargetCallResult{std::move(target), std::move(reply), elapsed, std::move(label)};
}

}  // namespace zelk::cli::cmds::chat::call
