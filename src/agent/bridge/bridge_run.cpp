// The runs of a bridged cap: the launch of its child under the sandbox, the one-shot run
// that collects the child's output whole, and the streaming run that forwards it as it comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/bridge/emit_handshake.h"
#include "agent/runtime/async_queue.h"
#include "agent/task_registry/timeout_overrides.h"
#include "agent/text_util.h"
#include "codec/text_forms.h"
#include "core/datetime.h"
#include "core/env.h"
#include "core/log.h"
#include "core/uuid.h"
#include "session/fallback.h"

namespace zelk::agent::bridge::bridge_exec {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using capability::ExecOutput;
using capability::ExecResult;
using capability::ExecStreamItem;
using capability::ExecuteError;

namespace {

// This name goes with the warnings emitted from here, so rejected frames, the bypass notice and a
// missed session capture all appear in the log under one target.
constexpr std::string_view kRunTarget = "zelk_agent::bridge::bridge_exec";
// The pause between two passes of the waiting loops. A child's exit, a kill, an overflow or a
// passed deadline is therefore noticed up to about 20 ms late, plus the time one pass takes.
constexpr auto kRunPoll = std::chrono::milliseconds(20);

// Guards g_limits, which is reached through output_limits() and set_output_limits_for_tests().
// Both copy the whole struct under the lock, so a reader never sees half of a change.
std::mutex g_limits_mutex;
OutputLimits g_limits;

// Writes the name in an option style for the log lines: a cap named abc gives Some("abc"), a cap
// without a name gives None. Quotes inside the name are not escaped.
std::string run_debug_name(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : std::string("None");
}

// Writes a message to standard error by raw calls. A partial write is continued from `done`; if
// 100 bytes are wanted and 60 go out, the next call starts at byte 60. An error or a zero return
// drops the rest, so a closed standard error never fails a run.
void stderr_block(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Writes to a child whose input is closed must fail with EPIPE, not end the daemon.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // The disposition holds for the whole process, so one call is enough for all later runs.
  // feed_stdin depends on it: without it the broken_pipe branch would never be reached, because
  // the signal would end the process first.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The first `n` Unicode scalar values of a valid text.
std::string cut_chars(std::string_view s, std::size_t n) {
  // `i` counts bytes and `count` counts characters. For the text "aé€" and n = 2, the lead byte
  // 0x61 moves i to 1 and 0xC3 (0xC3 >> 5 is 6) moves it to 3, so "aé" is returned without
  // splitting a character.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  // The min keeps the cut inside the text when the last lead byte announces more bytes than are
  // left.
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode(s));
}

// The whole text as one JSON value (only white space after it), or none.
std::optional<nlohmann::json> parse_whole(std::string_view t) {
  if (t.empty()) return std::nullopt;
  try {
    // The parser throws on malformed text and also on a second value, so "7" gives a number while
    // "7 8" gives none. Callers use none as the sign to fall back to plain text.
    return nlohmann::json::parse(t.begin(), t.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string log_header() {
  return "── " + format_rfc3339(now_utc(), true) + " ──\n";
}

// Opens the session's log for appending, so runs of one session follow one another in the file.
// Returns -1 without a session directory and also when the open fails; log_write accepts that
// value, and a caller must check for it before closing.
int open_log(const std::optional<fs::path>& dir) {
  if (!dir) return -1;
  return ::open((*dir / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Makes one attempt and ignores the result: a full disk or a short write costs log text but never
// changes the outcome of the run.
void log_write(int fd, std::string_view text) {
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// --- Pipes --------------------------------------------------------------------------------

// Reads a pipe line by line: the line feed and one carriage return before it are removed; a
// last line without a line feed counts. A line longer than the cap is an error.
class LineReader {
 public:
  LineReader(stream_descriptor& sd, std::size_t max_line) : sd_(sd), max_line_(max_line) {}

  // The next line; none at the end; an Error on a read failure or an over-long line.
  asio::awaitable<Result<std::optional<std::string>>> next() {
    for (;;) {
      // The search resumes where the last one stopped. If 8192 bytes without a line feed are
      // buffered, the next pass looks only at what was read after them, so a long line does not
      // cost a full rescan for every chunk.
      const auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The rest of the buffer has moved to the front and has not been searched yet, so the
        // search must start at zero again or it would skip lines already read.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      // Checked only once the buffer holds no complete line, so what counts is one unfinished line
      // and not the buffer. With a cap of 100, a single chunk carrying 200 lines of 40 bytes
      // passes, because those lines are handed out one call at a time first.
      if (buf_.size() > max_line_)
        co_return Error("line exceeds " + std::to_string(max_line_) + " bytes",
                        Errc::limit_exceeded);
      if (eof_) {
        // Input that ends in a line feed leaves the buffer empty here, so no extra empty line is
        // reported: "a\nb\n" gives a, b and then none, and so does "a\nb".
        if (buf_.empty()) co_return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        co_return std::optional<std::string>(std::move(line));
      }
      char chunk[8192];
      boost::system::error_code ec;
      const std::size_t n = co_await sd_.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // The end is only noted here. The loop goes round once more so that the bytes still
        // buffered leave as the last line before the end is reported.
        eof_ = true;
      } else if (ec) {
        co_return Error(ec.message());
      } else {
        buf_.append(chunk, n);
      }
    }
  }

 private:
  // Held by reference: the descriptor must outlive the reader and stay open while next() is
  // awaited.
  stream_descriptor& sd_;
  std::size_t max_line_;
  std::string buf_;
  // The number of leading bytes of buf_ known to hold no line feed.
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// A value one task sets once and another polls for.
template <class T>
struct Mailbox {
  std::mutex mutex;
  std::optional<T> value;
  // Replaces a value that has not been taken yet. The runs here put one value per mailbox, so
  // nothing is lost.
  void put(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  // Empties the box, so a value is delivered to one call only. A poller must remember that it got
  // it, as the `fed` flag of the wait loops does.
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::nullopt);
  }
};

// Why a run's buffers overflowed; set once, read by the run.
struct Overflow {
  std::mutex mutex;
  std::optional<std::string> text;
  void set(const std::string& t) {
    std::lock_guard lock(mutex);
    // The first reason stays. The readers of standard output and standard error share one object,
    // and the later of two overflows must not replace the text the run may already have acted on.
    if (!text) text = t;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// What the one-shot output reader hands over when it ends. In emit mode `out` holds only the lines
// that are not emit frames, each with its line feed; otherwise it holds the raw bytes of the pipe.
struct OutResult {
  std::string out;
  std::vector<protocol::Attachment> attachments;
};

// The values of a single run that launch() combines with the cap's own configuration. An absent
// member leaves out the matching environment variable, directory or limit; `bypass` makes
// run_level choose l0 whatever the cap asks for.
struct LaunchInputs {
  std::vector<std::string> args;
  std::optional<fs::path> workspace;
  std::optional<fs::path> session;
  std::optional<fs::path> skills;
  std::optional<std::string> parent_task;
  std::optional<std::uint32_t> cpu_limit;
  std::map<std::string, std::string> inv_env;
  bool bypass = false;
};

// A started child together with the sandbox candidate that actually started it, which need not be
// the first one tried.
struct Launched {
  std::unique_ptr<Child> child;
  sandbox::Candidate candidate;
};

// Where the child in the slot stands: taken by a kill, exited (its wait status; the rest of
// its group is killed so that nothing it started outlives the call or keeps its pipes open),
// or still running (neither).
struct SlotState {
  bool killed = false;
  std::optional<int> status;
};

// Takes a run's child off the in-flight table when the run ends, however it ends.
struct InflightUnregister {
  std::string key;
  // Needs only the key, so it works after the child has left the slot. It must live until the
  // timeout path is done, because kill_inflight_graceful finds the run by that same key.
  ~InflightUnregister() { unregister_inflight(key); }
};

// What both runs prepare before the launch.
struct Prepared {
  // The parent task and the CPU limit are read from the raw input before strip_inband_keys takes
  // the keys out of it. The directories are filled in later by prepare_dirs and stay empty for a
  // run that bypasses them.
  std::optional<std::string> parent_task;
  std::optional<std::uint32_t> cpu_limit;
  nlohmann::json input;  // stripped
  std::optional<fs::path> workspace, session, skills;
  std::optional<std::string> workdir;
};

}  // namespace detail

namespace {

using detail::InflightUnregister;
using detail::Launched;
using detail::LaunchInputs;
using detail::LineReader;
using detail::Mailbox;
using detail::OutResult;
using detail::Overflow;
using detail::Prepared;
using detail::SlotState;

// Reads a pipe to its end; an Error when it holds more than `cap` bytes (what was read so
// far is kept in `out`).
asio::awaitable<Result<void>> read_all(stream_descriptor& sd, std::string& out, std::size_t cap) {
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await sd.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ok();  // the end, or a read error: what was read is the result
    // Tested before the append, so `out` never grows past the cap. With a cap of 100 and 80 bytes
    // held, a read of 30 is refused whole and 80 stay; a read of 20 fits, since exactly the cap is
    // allowed.
    if (out.size() + n > cap)
      co_return Error("output exceeds " + std::to_string(cap) + " bytes", Errc::limit_exceeded);
    out.append(chunk, n);
  }
}

using AckQueue = runtime::AsyncQueue<std::string>;

// The acknowledgement writer: owns the child's standard input until every sending end of the
// reply queue is gone or a write fails.
asio::awaitable<void> ack_writer_task(std::shared_ptr<stream_descriptor> in,
                                      std::shared_ptr<AckQueue> queue) {
  for (;;) {
    // None means that the last sending end is gone. The output reader must therefore drop its own
    // end when it finishes, or this task would wait on and keep the child's input open.
    std::optional<std::string> line = co_await queue->pop();
    if (!line) break;
    boost::system::error_code ec;
    co_await asio::async_write(*in, asio::buffer(*line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    static const char nl = '\n';
    co_await asio::async_write(*in, asio::buffer(&nl, 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Done on both ways out. After a failed write the output reader may still be sending
  // acknowledgements, and it has to learn that nobody takes them any more.
  queue->close_receiver();
  boost::system::error_code ignored;
  in->close(ignored);
}

void warn_rejected(const std::optional<std::string>& agent, const std::string& reason) {
  const std::string msg =
      "[bridge] cap=" + run_debug_name(agent) + " emit frame rejected: " + reason;
  log::emit({log::Level::warn, kRunTarget, msg});
}

// One-shot standard-output reader.
asio::awaitable<void> oneshot_stdout_reader(std::shared_ptr<stream_descriptor> sd,
                                            std::optional<std::string> agent,
                                            std::shared_ptr<runtime::QueueSender<std::string>> acks,
                                            bool emit_mode, std::shared_ptr<Overflow> overflow,
                                            std::shared_ptr<runtime::AsyncQueue<OutResult>> done) {
  // Taken once, so a change of the limits during the run does not affect this reader.
  const OutputLimits limits = output_limits();
  OutResult r;
  if (!emit_mode) {
    Result<void> read = co_await read_all(*sd, r.out, limits.max_output_bytes);
    if (!read) overflow->set("stdout: " + read.error().message());
  } else {
    // Emit mode has to read by lines, since every line may be a frame that is taken out of the
    // reply and answered. The other mode copies bytes and does not look into them.
    LineReader lines(*sd, limits.max_line_bytes);
    std::size_t attachment_bytes = 0;
    for (;;) {
      Result<std::optional<std::string>> next = co_await lines.next();
      if (!next) {
        // Only an over-long line is recorded as a failure of the run. Any other read error ends
        // the output, and what was collected before it is still delivered, as read_all does too.
        if (next.error().code() == Errc::limit_exceeded)
          overflow->set("stdout: " + next.error().message());
        break;
      }
      // Ends at the end of the pipe or at the first line that is not valid UTF-8; the lines before
      // it remain the output.
      if (!*next || !codec::is_valid_utf8(**next)) break;
      const std::string& line = **next;
      auto outcome = emit_handshake::parse_emit_line(line, true);
      if (std::holds_alternative<emit_handshake::NotEmit>(outcome)) {
        // The added 1 is the line feed put back below. With a limit of 10 and 6 bytes held, a line
        // of 3 fits exactly (6 + 3 + 1) and a line of 4 does not.
        if (r.out.size() + line.size() + 1 > limits.max_output_bytes) {
          overflow->set("stdout: output exceeds " + std::to_string(limits.max_output_bytes) +
                        " bytes");
          break;
        }
        r.out += line;
        r.out += '\n';
      } else if (auto* acc = std::get_if<emit_handshake::Accepted>(&outcome)) {
        // Inline payloads have a budget of their own, summed over the whole run and separate from
        // the limit on output text. The frame that crosses it is neither kept nor acknowledged.
        attachment_bytes += emit_handshake::inline_payload_bytes(acc->attachment);
        if (attachment_bytes > limits.max_attachment_bytes) {
          overflow->set("attachments exceed " + std::to_string(limits.max_attachment_bytes) +
                        " bytes");
          break;
        }
        r.attachments.push_back(std::move(acc->attachment));
        if (acks) {
          std::string ack = std::move(acc->ack);
          (void)co_await acks->send(std::move(ack));
        }
      } else if (auto* rej = std::get_if<emit_handshake::Rejected>(&outcome)) {
        // A rejected frame is answered only if the handshake supplied an answer. It costs a
        // warning but not the run, and its line does not reach the reply text.
        if (acks && rej->ack) {
          std::string ack = *rej->ack;
          (void)co_await acks->send(std::move(ack));
        }
        warn_rejected(agent, rej->reason);
      }
    }
    acks.reset();  // lets the writer stop and close the child's input
  }
  boost::system::error_code ignored;
  // The pipe is closed before the result is handed over, also after an early break, when the child
  // may still be writing. The run waits on `done`, so this push has to happen on every path.
  sd->close(ignored);
  (void)co_await done->push(std::move(r));
  done->close_sender();
}

asio::awaitable<void> stderr_reader(std::shared_ptr<stream_descriptor> sd,
                                    std::shared_ptr<Overflow> overflow,
                                    std::shared_ptr<runtime::AsyncQueue<std::string>> done) {
  // Collects standard error on its own, beside the reader of standard output. If nobody drained
  // this pipe, a child could block on it once it was full and never exit. An overflow is reported
  // through the shared Overflow, and what was read until then is still pushed.
  std::string err;
  Result<void> read = co_await read_all(*sd, err, output_limits().max_output_bytes);
  if (!read) overflow->set("stderr: " + read.error().message());
  boost::system::error_code ignored;
  sd->close(ignored);
  (void)co_await done->push(std::move(err));
  done->close_sender();
}

// Feeds the standard-input text; the error text when a write fails. A broken pipe is not a
// failure: the child closed its input (it does not read it, or it has already exited), and
// its exit status decides the run. Counting it would fail or pass the same run depending on
// whether the exit was seen before the write.
asio::awaitable<std::optional<std::string>> feed_stdin(stream_descriptor& in,
                                                       const std::optional<std::string>& text,
                                                       bool emit_mode) {
  // No text is different from an empty text. A prompt passed as an argument gives none, and
  // nothing is written; an empty text in emit mode still gets its line feed below.
  if (!text) co_return std::nullopt;
  boost::system::error_code ec;
  if (!text->empty()) {
    co_await asio::async_write(in, asio::buffer(*text),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::broken_pipe) co_return std::nullopt;
    if (ec) co_return "write stdin: " + ec.message();
  }
  // In emit mode acknowledgements follow on the same pipe, so the input must end its line first. A
  // text of {"a":1} gets a line feed and one that already ends in a line feed does not; without it
  // the first acknowledgement would be glued to the input.
  if (emit_mode && (text->empty() || text->back() != '\n')) {
    static const char nl = '\n';
    co_await asio::async_write(in, asio::buffer(&nl, 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::broken_pipe) co_return std::nullopt;
    if (ec) co_return "write stdin newline: " + ec.message();
  }
  co_return std::nullopt;
}

// --- Launch -------------------------------------------------------------------------------

std::vector<std::string> run_default_passthrough() {
  // The names allowed through from the daemon's environment when the cap gives no list of its own.
  // A list set by the cap replaces this one entirely, so such a cap must name PATH itself if it
  // wants it passed on.
  return {"PATH",
          "HOME",
          "LANG",
          "LC_ALL",
          "TZ",
          "TERM",
          "OPENAI_API_KEY",
          "ANTHROPIC_API_KEY",
          "GEMINI_API_KEY",
          "OLLAMA_HOST",
          "CODEX_CONFIG_DIR",
          "CLAUDE_CONFIG_DIR"};
}

// Picks the level in order of precedence: a bypass gives l0; a cap set to l0 that gives each
// caller a workspace is raised to l3 once a workspace exists; otherwise the configured level
// holds. An l0 cap without a workspace for the run stays at l0.
sandbox::SandboxLevel run_level(const BridgeCapConfig& cap, const LaunchInputs& in) {
  if (in.bypass) return sandbox::SandboxLevel::l0;
  if (cap.sandbox_level == sandbox::SandboxLevel::l0 && cap.per_caller_workspace && in.workspace)
    return sandbox::SandboxLevel::l3;
  return cap.sandbox_level;
}

// Builds the policy and asks for the list of sandbox candidates, then starts the first one that
// spawns. A failed spawn is noted and the next candidate is tried, so an Error means that every
// candidate failed; its text is built from the collected attempts.
Result<Launched> launch(const BridgeCapConfig& cap, const LaunchInputs& in) {
  const bool proxy = cap.auth_proxy.has_value();
  const std::optional<std::string> ws_text =
      in.workspace ? std::optional<std::string>(in.workspace->string()) : std::nullopt;

  // Later assignments win in this map: the cap's own `env` can replace the skills and workspace
  // variables, and the proxy's address and key, set last, replace anything the cap put under those
  // names.
  std::map<std::string, std::string> extra;
  if (in.skills) extra["ZELK_SKILLS_DIR"] = in.skills->string();
  if (cap.workspace_env && ws_text) extra[*cap.workspace_env] = *ws_text;
  for (const auto& [k, v] : cap.env) extra[k] = v;
  // A cap bound to the credential proxy reaches its model only through it, workspace or not
  // (a trusted caller's run has none): the daemon's own keys are withheld below.
  if (proxy) {
    if (cap.auth_proxy->openai_style) {
      extra["OPENAI_BASE_URL"] = cap.auth_proxy->base_url;
      extra["OPENAI_API_KEY"] = cap.auth_proxy->key;
    } else {
      extra["ANTHROPIC_BASE_URL"] = cap.auth_proxy->base_url;
      extra["ANTHROPIC_API_KEY"] = cap.auth_proxy->key;
    }
  }

  sandbox::SandboxPolicy policy;
  if (in.skills) {
    std::error_code ec;
    auto canon = fs::canonical(*in.skills, ec);
    // A path that cannot be resolved is left out of the policy instead of failing the launch; the
    // error_code overload is used so that nothing is thrown.
    if (!ec) policy.readonly_paths.push_back(canon);
  }
  for (const auto& d : tool_dirs(cap.cmd)) policy.readonly_paths.emplace_back(d);
  policy.env_allowlist = cap.env_passthrough ? *cap.env_passthrough : run_default_passthrough();
  policy.network_outbound = cap.network_outbound;
  if (ws_text) {
    policy.workdir = *ws_text;
    policy.caller_root = *ws_text;
  }
  policy.extra_env = extra;
  policy.restrict_network = cap.restrict_network;
  // A cap bound to the proxy is limited to loopback even if its configuration does not ask for it.
  policy.network_loopback_only = cap.network_loopback_only || proxy;
  policy.credential_proxy_bound = proxy;
  policy.sandbox_level = run_level(cap, in);
  // The engine is looked up only for l3; the other levels run with none.
  policy.engine = policy.sandbox_level == sandbox::SandboxLevel::l3 ? sandbox::detect_l3_engine()
                                                                    : sandbox::SandboxEngine::none;
  const auto candidates =
      sandbox::build_sandboxed_command(policy, cap.cmd, in.args, cap.allow_plain_fallback, proxy);

  // The provider credentials of the daemon's own environment never reach a child whose cap
  // talks to its model through the credential proxy.
  std::set<std::string> withheld;
  if (proxy)
    for (auto& n : sandbox::provider_credential_names()) withheld.insert(n);

  FailedAttempts failed;
  for (const auto& cand : candidates) {
    core::process::SpawnOptions o;
    o.program = cand.command.program;
    o.args = cand.command.args;
    std::vector<std::pair<std::string, std::string>> env;
    // The filter works by name, so it also removes the proxy's key, which reached the command
    // through the extra environment under a provider name. That is why the proxy variables are
    // added again below.
    for (const auto& [k, v] : cand.command.env)
      if (!withheld.count(k)) env.emplace_back(k, v);
    o.in = o.out = o.err = core::process::Stdio::pipe;
    // The session directory is the more specific one and is preferred. Without either directory no
    // working directory is set, as happens for a bypassed run.
    if (in.session)
      o.cwd = *in.session;
    else if (in.workspace)
      o.cwd = *in.workspace;
    if (ws_text && cap.workspace_env) env.emplace_back(*cap.workspace_env, *ws_text);
    if (in.skills) env.emplace_back("ZELK_SKILLS_DIR", in.skills->string());
    for (const auto& [k, v] : cap.env) env.emplace_back(k, v);
    if (proxy) {
      const bool oa = cap.auth_proxy->openai_style;
      env.emplace_back(oa ? "OPENAI_BASE_URL" : "ANTHROPIC_BASE_URL", cap.auth_proxy->base_url);
      env.emplace_back(oa ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY", cap.auth_proxy->key);
      if (ws_text && cap.workspace_env == "CODEX_HOME")
        write_codex_config(*in.workspace, cap.auth_proxy->base_url);
    }
    // Comes after write_codex_config, which prepares the same workspace for a proxied cap. Both
    // are repeated for each candidate tried.
    if (cap.tool_policy && tool_kind(cap.cmd) == ToolKind::codex &&
        cap.workspace_env == "CODEX_HOME" && in.workspace)
      (void)append_codex_tool_policy(*in.workspace, *cap.tool_policy);
    // The strategy's variables and the parent task id are appended last, after those of the cap
    // and the proxy.
    for (const auto& [k, v] : in.inv_env) env.emplace_back(k, v);
    if (in.parent_task) env.emplace_back("ZELK_PARENT_TASK_ID", *in.parent_task);
    o.env = std::move(env);
    // The child leads a session and process group of its own. Every kill here is aimed at that
    // group, so the processes it starts are reached as well, and the daemon's own group is not.
    o.new_session = true;
    o.cpu_limit_secs = in.cpu_limit;
    // The value is widened before the multiplication: 4096 MB makes 4294967296 bytes, which 32
    // bits cannot hold.
    if (cap.memory_limit_mb) o.address_space_bytes = std::uint64_t{*cap.memory_limit_mb} * 1048576;

    auto child = spawn_with_cgroup_limits(o, cap.agent_name);
    const std::string engine(sandbox::engine_name(cand.engine));
    if (!child) {
      failed.emplace_back(engine, child.error().message());
      stderr_block("[sandbox] cap=" + run_debug_name(cap.agent_name) + " spawn engine=" + engine +
                   " bin=" + cand.command.program + " failed: " + child.error().message() + "\n");
      continue;
    }
    // Said only when an earlier candidate failed, so a normal start is silent and a switch to
    // another engine leaves a trace.
    if (!failed.empty())
      stderr_block("[sandbox] cap=" + run_debug_name(cap.agent_name) + " fell back to engine=" +
                   engine + " after " + std::to_string(failed.size()) + " failed attempt(s)\n");
    return Launched{std::move(*child), cand};
  }
  return Error(spawn_failure_text(failed, !cap.allow_plain_fallback || proxy, proxy));
}

// Puts the child in a shared slot and enters it in the in-flight table, where a kill by key can
// reach it. From then on the child belongs to whoever takes it out of the slot; an empty slot
// tells the run that somebody did.
ChildSlot register_child(const std::string& key, const BridgeCapConfig& cap,
                         std::unique_ptr<Child> child) {
  auto slot = std::make_shared<ChildSlotState>();
  // Both ids are read now because the child is moved into the slot on the next lines.
  const std::uint32_t pid = child->pid();
  const std::optional<int> pgid = child->pgid();
  slot->child = std::move(child);
  register_inflight(InflightEntry{key, cap.agent_name.value_or(""), pgid,
                                  std::chrono::steady_clock::now(), slot, pid});
  return slot;
}

// Kills the group of the child still in the slot and reaps it.
void kill_slot_child(const ChildSlot& slot) {
  // Taking the child out first makes this harmless to repeat: a second call, or one that follows a
  // kill through the table, finds the slot empty and does nothing. The wait after SIGKILL reaps
  // the child so that no zombie stays behind.
  std::unique_ptr<Child> child = slot->take();
  if (child) {
    child->kill_group(SIGKILL);
    child->process().wait();
  }
}

SlotState poll_slot_child(const ChildSlot& slot) {
  // Held through the check and the group kill, so the child cannot be moved out of the slot
  // between the test for null and its use. An exited child stays in the slot.
  std::lock_guard lock(slot->mutex);
  if (!slot->child) return {true, std::nullopt};
  auto st = slot->child->try_wait();
  if (st)
    if (auto pgid = slot->child->pgid()) ::killpg(*pgid, SIGKILL);
  return {false, st};
}

::zelk::session::TurnContext turn_context(const capability::ExecContext& ctx) {
  ::zelk::session::TurnContext t;
  t.caller_peer_id = ctx.bridge.caller_peer_id();
  t.session_id = ctx.bridge.session_id();
  t.external_session_id = ctx.bridge.external_session_id;
  t.turn_count = ctx.bridge.turn_count;
  return t;
}

std::optional<::zelk::session::ProxyCheckout> top_checkout(const BridgeCapConfig& cap) {
  if (std::holds_alternative<protocol::ProxyMediated>(cap.session_strategy))
    return cap.proxy_checkout;
  return std::nullopt;
}

// Decides whether a failed exit means that the tool no longer knows its session. It takes a native
// CLI as the innermost primary strategy, a session id and a turn after the first, since turn 0 has
// no earlier session to lose. Callers dereference session_id() without a check of their own
// because true implies that it is present.
bool session_lost(const BridgeCapConfig& cap, const capability::ExecContext& ctx,
                  const ::zelk::session::Strategy& strategy, const std::string& err, int code) {
  return ::zelk::session::innermost_primary_is_native_cli(cap.session_strategy) &&
         ctx.bridge.session_id() && ctx.bridge.turn_count != 0 &&
         strategy.is_session_lost(err, code);
}

// Completes the prepared values with the directories of the run. With the reserved flag set, no
// workspace or session is made and a warning names the caller and the cap; this in turn means no
// session log and no workspace variable. A directory that cannot be had is an Error, which the
// callers report as invalid input.
Result<Prepared> prepare_dirs(const BridgeCapConfig& cap, const capability::ExecContext& ctx,
                              Prepared p) {
  if (ctx.bridge.reserved_flag) {
    const std::string msg = "[security] host-fs-bypass=true caller=" + ctx.bridge.caller_peer_id() +
                            " cap=" + cap.agent_name.value_or("");
    log::emit({log::Level::warn, kRunTarget, msg});
  } else {
    auto ws = caller_workspace(cap, ctx);
    if (!ws) return ws.error();
    p.workspace = *ws;
    auto sd = session_dir(p.workspace, ctx);
    if (!sd) return sd.error();
    p.session = *sd;
  }
  p.workdir = run_workdir(p.workspace, p.session);
  p.skills = ensure_skills_dir(cap, p.workspace);
  return p;
}

}  // namespace

// Returns a copy, so a caller can keep using it without the lock and sees one consistent set of
// values.
OutputLimits output_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_output_limits_for_tests(const OutputLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

// --- One-shot run ---------------------------------------------------------------------------

asio::awaitable<ExecResult> BridgeCapability::execute(nlohmann::json input) const {
  // An empty context: no caller, task or session, so the run is registered under a generated key.
  capability::ExecContext ctx;
  auto run = execute_with_context(std::move(ctx), std::move(input));
  co_return co_await std::move(run);
}

asio::awaitable<ExecResult> BridgeCapability::execute_with_options(
    capability::ExecContext ctx, nlohmann::json input, protocol::SessionStrategy strategy) const {
  BridgeCapConfig cfg = config_;
  cfg.session_strategy = std::move(strategy);
  // The copy with the other strategy is held by this frame until the run ends. It has to be,
  // because execute_with_context refers to the config_ of the object it was called on across its
  // suspensions.
  auto temp = std::make_shared<BridgeCapability>(descriptor_, std::move(cfg));
  auto run = temp->execute_with_context(std::move(ctx), std::move(input));
  co_return co_await std::move(run);
}

asio::awaitable<ExecResult> BridgeCapability::execute_with_context(capability::ExecContext ctx,
                                                                   nlohmann::json input) const {
  ignore_sigpipe_once();
  const BridgeCapConfig& cap = config_;
  Prepared prep;
  // Both values are read from the input before the next lines strip its in-band keys and move it
  // away; the order cannot be changed.
  prep.parent_task = parent_task_id(input, ctx);
  prep.cpu_limit = effective_cpu_limit_secs(input, cap.cpu_limit_secs);
  prep.input = strip_inband_keys(std::move(input));

  const std::optional<::zelk::session::ProxyCheckout> checkout = top_checkout(cap);
  ::zelk::session::StrategyPtr strategy =
      ::zelk::session::build_strategy(cap.session_strategy, checkout);
  const ::zelk::session::TurnContext turn = turn_context(ctx);
  ::zelk::session::Invocation inv = strategy->build_invocation(turn, cap.args, prep.input);
  // The strategy may still refuse here, before any directory is made or child started, so a
  // refusal leaves nothing to undo.
  std::optional<::zelk::session::StrategyError> refused =
      co_await strategy->post_prepare(turn, inv);
  if (refused) co_return ExecuteError::failed("session post_prepare: " + refused->display());

  LaunchInputs li;
  li.args = cap.args;
  // The order of the arguments is the cap's own, then the strategy's, then the tool policy's
  // flags, and last the prompt in prompt_arg mode.
  li.args.insert(li.args.end(), inv.args.begin(), inv.args.end());
  if (cap.tool_policy && tool_kind(cap.cmd) == ToolKind::claude) {
    auto flags = claude_tool_flags(*cap.tool_policy);
    li.args.insert(li.args.end(), flags.begin(), flags.end());
  }
  std::optional<std::string> stdin_text;
  switch (cap.mode) {
    case BridgeMode::stdin_json:
      try {
        // The dump throws when a string in the input is not valid UTF-8; this becomes a failed
        // result instead of an exception out of the coroutine.
        stdin_text = inv.input.dump();
      } catch (const std::exception& e) {
        co_return ExecuteError::failed(std::string("json: ") + e.what());
      }
      break;
    case BridgeMode::prompt_arg:
      // stdin_text stays unset in this mode, so feed_stdin writes nothing.
      li.args.push_back(prompt_text(inv.input));
      break;
    case BridgeMode::stdin_text:
      stdin_text = prompt_text(inv.input);
      break;
  }

  Result<Prepared> dirs = prepare_dirs(cap, ctx, std::move(prep));
  if (!dirs) co_return ExecuteError::input_invalid(dirs.error().message());
  Prepared p = std::move(*dirs);
  li.workspace = p.workspace;
  li.session = p.session;
  li.skills = p.skills;
  li.parent_task = p.parent_task;
  li.cpu_limit = p.cpu_limit;
  li.inv_env = inv.env;
  li.bypass = ctx.bridge.reserved_flag;

  Result<Launched> launched = launch(cap, li);
  if (!launched) co_return ExecuteError::failed(launched.error().message());
  std::unique_ptr<Child> child = std::move(launched->child);
  const std::string program = launched->candidate.command.program;
  // Frames are looked for only if the descriptor declares emits; for other caps a line that looks
  // like a frame is ordinary output.
  const bool emit_mode = !descriptor_.experimental_emits.empty();
  auto ex = co_await asio::this_coro::executor;

  // Readers first, then the registration and the time limit, and only then the input: a
  // child that floods its output before reading, or never reads, is still bounded.
  auto in_sd = std::make_shared<stream_descriptor>(ex, child->process().take_stdin());
  auto out_sd = std::make_shared<stream_descriptor>(ex, child->process().take_stdout());
  auto err_sd = std::make_shared<stream_descriptor>(ex, child->process().take_stderr());
  auto overflow = std::make_shared<Overflow>();
  std::shared_ptr<runtime::QueueSender<std::string>> ack_sender;
  std::shared_ptr<AckQueue> ack_queue;
  if (emit_mode) {
    ack_queue = std::make_shared<AckQueue>(32);
    ack_sender = std::make_shared<runtime::QueueSender<std::string>>(ack_queue);
  }
  auto out_done = std::make_shared<runtime::AsyncQueue<OutResult>>(1);
  auto err_done = std::make_shared<runtime::AsyncQueue<std::string>>(1);
  asio::co_spawn(
      ex, oneshot_stdout_reader(out_sd, cap.agent_name, ack_sender, emit_mode, overflow, out_done),
      asio::detached);
  ack_sender.reset();  // the reader holds the only sending end
  asio::co_spawn(ex, stderr_reader(err_sd, overflow, err_done), asio::detached);

  // The in-flight table needs a key for every run. A call without a task id gets a fresh one, such
  // as local- followed by a UUID, so that two of them do not collide.
  const std::string key =
      ctx.bridge.task_id().empty() ? "local-" + uuid::v4() : ctx.bridge.task_id();
  ChildSlot slot = register_child(key, cap, std::move(child));
  const InflightUnregister unregister{key};
  // A value set through the admin API while the daemon runs wins over the one at build time.
  std::uint64_t limit_secs = cap.bridge_timeout_secs;
  // An override that does not parse as a number is ignored and the configured limit stays.
  if (const auto& hot = task_registry::current_timeout_overrides()->bridge_timeout_secs)
    if (auto parsed = parse_unsigned(*hot)) limit_secs = *parsed;
  // The clamp keeps the sum with the clock below from overflowing. Its 946080000 seconds are about
  // 9.5e17 ns, and 64 signed bits hold about 9.2e18. The error text further down still reports the
  // limit as it was set.
  const auto timeout = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 946080000ULL));
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // The feed runs beside the wait, so the time limit covers a child that never reads.
  auto feed_done = std::make_shared<Mailbox<std::optional<std::string>>>();
  asio::co_spawn(
      ex,
      [in_sd, stdin_text, emit_mode, ack_queue, feed_done]() -> asio::awaitable<void> {
        std::optional<std::string> failed = co_await feed_stdin(*in_sd, stdin_text, emit_mode);
        // The acknowledgement writer starts only once the whole input is written, so the two never
        // mix their bytes on the pipe; acknowledgements sent before that wait in the queue.
        // Without emits the input is closed instead, which gives the child its end of file.
        if (!failed && ack_queue) {
          asio::co_spawn(co_await asio::this_coro::executor, ack_writer_task(in_sd, ack_queue),
                         asio::detached);
        } else if (!failed) {
          boost::system::error_code ignored;
          in_sd->close(ignored);
        }
        feed_done->put(std::move(failed));
      },
      asio::detached);

  asio::steady_timer timer(ex);
  std::optional<int> status;
  std::optional<std::string> failure;
  bool timed_out = false;
  bool fed = false;
  // The checks run in order of precedence. An overflow comes first, then a kill or an exit, then a
  // failed feed, and the deadline last, so a child found to have exited in the same pass in which
  // time runs out is still judged by its exit. A limit of 0 ends the run on the first pass unless
  // one of the earlier checks does.
  for (;;) {
    if (auto over = overflow->get()) {
      kill_slot_child(slot);
      failure = *over;
      break;
    }
    const SlotState now = poll_slot_child(slot);
    if (now.killed) {
      failure = "subprocess killed by kill_inflight";
      break;
    }
    if (now.status) {
      status = now.status;
      break;
    }
    // A failed feed counts only while the child still runs; once it has exited, its exit
    // status decides.
    if (!fed) {
      if (std::optional<std::optional<std::string>> f = feed_done->take()) {
        fed = true;
        if (*f) {
          failure = **f;
          break;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    timer.expires_after(kRunPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (timed_out) {
    // Works through the in-flight table, so the entry must still be there; `unregister` removes it
    // only when this coroutine's frame is left.
    auto stop = kill_inflight_graceful(key);
    (void)co_await std::move(stop);
    co_return ExecuteError::failed("timeout after " + std::to_string(limit_secs) + "s");
  }
  if (failure) {
    // For an overflow or a kill the slot is already empty and this does nothing. After a failed
    // feed the child is still running and is ended here.
    kill_slot_child(slot);
    co_return ExecuteError::failed(*failure);
  }

  // These waits end because poll_slot_child killed the rest of the group when it saw the exit: no
  // process left in it can hold the pipes open.
  std::optional<OutResult> out = co_await out_done->pop();
  std::optional<std::string> err = co_await err_done->pop();
  // Asked again because the readers may still have been emptying the pipes after the exit was
  // seen. A child that exits with 0 but wrote too much fails here.
  if (auto over = overflow->get()) co_return ExecuteError::failed(*over);
  OutResult collected = out ? std::move(*out) : OutResult{};
  const std::string err_bytes = err ? std::move(*err) : std::string();
  const std::string stdout_text = utf8_lossy(collected.out);

  // The second test makes a death by signal a failure whatever number exit_code gives for it.
  if (core::process::exit_code(*status) != 0 || !WIFEXITED(*status)) {
    const int code = core::process::exit_code(*status);
    const std::string stderr_text = utf8_lossy(err_bytes);
    const std::string e = trimmed(stderr_text);
    const std::string o = trimmed(stdout_text);
    stderr_block("[bridge] cap=" + run_debug_name(cap.agent_name) + " cmd=" + program +
                 " exit=" + std::to_string(code) + "\n  stderr: " + e +
                 "\n  stdout: " + cut_chars(o, 500) + "\n");
    // This kind of error is what execute_retrying looks for, so it has to be decided before the
    // general failure below.
    if (session_lost(cap, ctx, *strategy, stderr_text, code))
      co_return ExecuteError::session_invalid(*ctx.bridge.session_id());
    std::string suffix;
    // Standard output is quoted only when standard error has nothing to say. Exit 2 with an empty
    // standard error and "bad flag" on standard output ends in "(stdout: bad flag)".
    if (e.empty() && !o.empty()) suffix = " (stdout: " + cut_chars(o, 200) + ")";
    co_return ExecuteError::failed("exit " + std::to_string(code) + ": " + cut_chars(e, 500) +
                                   suffix);
  }

  if (p.session) {
    const int fd = open_log(p.session);
    // Only a successful one-shot run is logged, as one block with its header, and lines taken as
    // emit frames are not in it. The added line feed keeps the next header at the start of a line.
    std::string block = log_header() + collected.out;
    if (collected.out.empty() || collected.out.back() != '\n') block += '\n';
    log_write(fd, block);
    if (fd >= 0) ::close(fd);
  }
  ExecOutput reply;
  const std::string t = trimmed(stdout_text);
  // Output that is JSON as a whole becomes the result itself: 42 gives a number and {"a":1} an
  // object. Anything else is wrapped, so hello gives {"text":"hello"} and empty output gives
  // {"text":""}.
  if (auto v = parse_whole(t))
    reply.result = std::move(*v);
  else
    reply.result = nlohmann::json{{"text", t}};
  // The result comes from the child's text, so reserved attachment keys are taken out of it.
  // Attachments reach the reply only through accepted frames, by the separate member set below.
  strip_reserved_attachment_keys(reply.result);
  if (inv.capture_session) {
    // Searches the raw output, not the trimmed text. A run without a match still succeeds; it only
    // has no session id to return, and a warning says so.
    reply.external_session_id = strategy->capture_session_id(collected.out);
    if (!reply.external_session_id) {
      const std::string msg = "[bridge] cap=" + run_debug_name(cap.agent_name) +
                              " session capture configured but no match in stdout (" +
                              std::to_string(collected.out.size()) + "b)";
      log::emit({log::Level::warn, kRunTarget, msg});
    }
  }
  reply.summary = "ran " + cap.cmd + " (" + std::to_string(collected.out.size()) + "b stdout)";
  reply.cap_cwd = p.workdir;
  reply.attachments = std::move(collected.attachments);
  co_return reply;
}

namespace {

// The run of a cap whose strategy has a fallback: a lost native session runs it once more.
asio::awaitable<ExecResult> execute_retrying(const capability::Capability& cap,
                                             capability::ExecContext ctx, nlohmann::json input,
                                             protocol::SessionStrategy secondary) {
  // Copied before the first run, which consumes the originals by move; the second run needs them
  // as they were.
  capability::ExecContext retry_ctx = ctx;
  nlohmann::json retry_input = input;
  auto first = cap.execute_with_context(std::move(ctx), std::move(input));
  ExecResult r = co_await std::move(first);
  const auto* err = std::get_if<ExecuteError>(&r);
  // Only a lost native session is worth a second run. Success and every other failure are returned
  // as they are, so a child that failed for another reason is not started twice. The result of the
  // second run is final, even if it is the same error.
  if (!err || err->kind != ExecuteError::Kind::native_cli_session_invalid) co_return r;
  const std::string msg =
      "[session-fallback] cap=" + cap.descriptor().id + " retrying with fallback strategy";
  log::info("zelk_agent", msg);
  auto again =
      cap.execute_with_options(std::move(retry_ctx), std::move(retry_input), std::move(secondary));
  ExecResult second = co_await std::move(again);
  co_return second;
}

}  // namespace

asio::awaitable<ExecResult> execute_with_session_fallback(const capability::Capability& cap,
                                                          capability::ExecContext&& ctx,
                                                          nlohmann::json&& input) {
  // Only a bridged cap with a fallback strategy can run twice; every other call is the cap's
  // own run, with no copies kept for a retry. Not a coroutine: the context goes from the
  // caller's hands straight into the cap's call (one move of it, not two).
  const protocol::SessionStrategy* config = cap.as_bridged();
  // None for a cap that is not bridged and for a strategy without a fallback. `cap` is passed on
  // by reference, so it must live until the returned awaitable has finished.
  std::optional<protocol::SessionStrategy> secondary =
      config ? ::zelk::session::retry_strategy(*config) : std::nullopt;
  if (!secondary) return cap.execute_with_context(std::move(ctx), std::move(input));
  return execute_retrying(cap, std::move(ctx), std::move(input), std::move(*secondary));
}

// --- Streaming run ----------------------------------------------------------------------------

namespace {

using EventQueue = runtime::AsyncQueue<ExecStreamItem>;

// The consumer's end of a streaming run; dropping it tells the run.
class BridgeStream final : public capability::ExecStream {
 public:
  BridgeStream(std::shared_ptr<EventQueue> q, std::shared_ptr<std::atomic<bool>> gone)
      : q_(std::move(q)), gone_(std::move(gone)) {}
  ~BridgeStream() override {
    // Two signals for two kinds of waiting: the flag is polled by the run's loops, and the closed
    // receiving end tells a reader that is sending an item. Either leads to the child being
    // killed.
    gone_->store(true);
    q_->close_receiver();
  }
  asio::awaitable<std::optional<ExecStreamItem>> next() override {
    auto item = co_await q_->pop();
    co_return item;
  }

 private:
  std::shared_ptr<EventQueue> q_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// The state shared by stream_task and its reader, held by shared pointers. It carries a copy of
// the cap's configuration because the run is detached and may outlast the capability that started
// it.
struct StreamRun {
  BridgeCapConfig cap;
  capability::ExecContext ctx;  // only its bridge input is read
  Prepared prep;
  bool emit_mode = false;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<std::atomic<bool>> consumer_gone = std::make_shared<std::atomic<bool>>(false);
  // Set when the run gave up on its reader (total-time limit): the reader sends nothing more.
  std::atomic<bool> abandoned{false};
};

}  // namespace detail

namespace {

using detail::StreamRun;

// False means that the consumer has gone and the item was not delivered.
asio::awaitable<bool> send_item(EventQueue& q, ExecStreamItem item) {
  bool sent = co_await q.push(std::move(item));
  co_return sent;
}

// A failure is meant to be the last item of a stream. A consumer that has gone is not an error
// here, so the result is dropped.
asio::awaitable<void> send_failure(EventQueue& q, std::string text) {
  ExecStreamItem item = capability::Failed{ExecuteError::failed(std::move(text))};
  (void)co_await q.push(std::move(item));
}

// Reads the child's output into the event queue, then waits for its exit (Part of the
// streaming run). Ends after its last item, or silently when the consumer has gone.
asio::awaitable<void> stream_reader(std::shared_ptr<stream_descriptor> out_sd,
                                    std::shared_ptr<stream_descriptor> err_sd, ChildSlot slot,
                                    std::shared_ptr<EventQueue> events,
                                    std::shared_ptr<runtime::QueueSender<std::string>> acks,
                                    const StreamRun& run, bool capture,
                                    ::zelk::session::StrategyPtr strategy,
                                    std::shared_ptr<Overflow> overflow) {
  const BridgeCapConfig& cap = run.cap;
  const OutputLimits limits = output_limits();
  auto ex = co_await asio::this_coro::executor;
  // Standard error is drained while the child runs, so that a chatty child never blocks.
  auto err_done = std::make_shared<runtime::AsyncQueue<std::string>>(1);
  asio::co_spawn(ex, stderr_reader(err_sd, overflow, err_done), asio::detached);

  // Here the log grows while the child runs, line by line, and a run that fails later is still in
  // it.
  const int log_fd = open_log(run.prep.session);
  log_write(log_fd, log_header());
  std::string reply_text;
  std::vector<protocol::Attachment> attachments;
  std::size_t attachment_bytes = 0;
  std::optional<std::string> captured;
  std::optional<ExecOutput> pending_final;
  bool consumer_gone = false;
  std::optional<std::string> early_failure;
  LineReader lines(*out_sd, limits.max_line_bytes);
  for (;;) {
    Result<std::optional<std::string>> next = co_await lines.next();
    if (!next) {
      // Unlike the one-shot reader, every read error is a failure here, and so is a line that is
      // not valid UTF-8. The prefix tells an exceeded limit from a broken read.
      early_failure = next.error().code() == Errc::limit_exceeded
                          ? "stdout: " + next.error().message()
                          : "read stdout: " + next.error().message();
      break;
    }
    if (!*next) break;
    const std::string& line = **next;
    if (!codec::is_valid_utf8(line)) {
      early_failure = "read stdout: stream did not contain valid UTF-8";
      break;
    }
    // Written before the line is parsed, so emit frames and lines that are skipped as unusable
    // events are in the log too.
    log_write(log_fd, line);
    log_write(log_fd, "\n");
    auto outcome = emit_handshake::parse_emit_line(line, run.emit_mode);
    if (auto* acc = std::get_if<emit_handshake::Accepted>(&outcome)) {
      attachment_bytes += emit_handshake::inline_payload_bytes(acc->attachment);
      if (attachment_bytes > limits.max_attachment_bytes) {
        early_failure =
            "attachments exceed " + std::to_string(limits.max_attachment_bytes) + " bytes";
        break;
      }
      attachments.push_back(std::move(acc->attachment));
      if (acks) {
        std::string ack = std::move(acc->ack);
        (void)co_await acks->send(std::move(ack));
      }
      continue;
    }
    if (auto* rej = std::get_if<emit_handshake::Rejected>(&outcome)) {
      if (acks && rej->ack) {
        std::string ack = *rej->ack;
        (void)co_await acks->send(std::move(ack));
      }
      warn_rejected(cap.agent_name, rej->reason);
      continue;
    }
    // Only the first id found is kept. Emit frames never get this far, so an id inside one is not
    // seen.
    if (capture && !captured) captured = strategy->capture_session_id(line);
    std::optional<std::string> chunk;
    bool end_reading = false;
    if (cap.output_mode == OutputMode::text_lines) {
      chunk = line + "\n";
      reply_text += *chunk;
    } else {
      std::optional<nlohmann::json> ev = parse_whole(trim_unicode(line));
      // A line that is no JSON object with a string `type` is passed over silently, as are event
      // types not named below, so a tool's stray text does not break the stream.
      if (!ev || !ev->is_object()) continue;
      auto type_it = ev->find("type");
      if (type_it == ev->end() || !type_it->is_string()) continue;
      const std::string type = type_it->get<std::string>();
      auto text_of = [&](const char* member) -> std::optional<std::string> {
        auto it = ev->find(member);
        if (it != ev->end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
      };
      if (type == "chunk") {
        chunk = text_of("text").value_or("");
        reply_text += *chunk;
      } else if (type == "item.completed") {
        const auto* item_type = ::zelk::session::json_pointer_lookup(*ev, "/item/type");
        if (item_type && item_type->is_string() && *item_type == "agent_message") {
          const auto* t = ::zelk::session::json_pointer_lookup(*ev, "/item/text");
          std::string s = t && t->is_string() ? t->get<std::string>() : std::string();
          if (!s.empty()) {
            reply_text += s;
            chunk = std::move(s);
          }
        }
      } else if (type == "final" || type == "turn.completed") {
        ExecOutput f;
        nlohmann::json result = nlohmann::json::object();
        if (type == "final") {
          // A final event without text falls back to what was streamed. After chunks "Hel" and
          // "lo", {"type":"final"} gives the text Hello and a summary that counts 5 bytes.
          const std::string t = text_of("text").value_or(reply_text);
          f.summary = "streamed (ndjson, " + std::to_string(t.size()) + "b text)";
          result["text"] = t;
          if (ev->contains("model")) result["model"] = (*ev)["model"];
        } else {
          f.summary = "streamed (codex turn, " + std::to_string(reply_text.size()) + "b text)";
          result["text"] = reply_text;
        }
        if (ev->contains("usage")) result["usage"] = (*ev)["usage"];
        f.result = std::move(result);
        pending_final = std::move(f);
        // The result is held back until the child has exited with 0: after a final event followed
        // by exit 1 the consumer gets a failure and not this output. Lines after the event are not
        // read.
        end_reading = true;
      } else if (type == "error") {
        const std::string m = text_of("message").value_or("ndjson error event");
        if (log_fd >= 0) ::close(log_fd);
        co_await send_failure(*events, m);
        co_return;
      }
    }
    // Tested after the text was added but before it is sent, so the chunk that crosses the limit
    // is not forwarded. With a limit of 10 and 8 bytes so far, the line abc makes 12 with its line
    // feed and fails.
    if (reply_text.size() > limits.max_output_bytes) {
      early_failure =
          "stdout: output exceeds " + std::to_string(limits.max_output_bytes) + " bytes";
      break;
    }
    if (chunk) {
      ExecStreamItem item = capability::Chunk{std::move(*chunk)};
      const bool sent = co_await send_item(*events, std::move(item));
      if (!sent) {
        consumer_gone = true;
        break;
      }
    }
    if (end_reading) break;
  }
  acks.reset();
  boost::system::error_code ignored;
  out_sd->close(ignored);
  if (log_fd >= 0) ::close(log_fd);
  // When stream_task gave up on the time limit it has taken over reporting the failure, so
  // anything sent from here would be a second ending.
  if (run.abandoned) co_return;
  if (early_failure) {
    // An over-full buffer or a broken output: the child's whole group goes.
    kill_slot_child(slot);
    co_await send_failure(*events, *early_failure);
    co_return;
  }

  // Waiting: the child's exit, the consumer going away, or an overflow of standard error.
  asio::steady_timer timer(ex);
  std::optional<int> status;
  std::optional<std::string> wait_failure;
  for (;;) {
    if (run.abandoned) co_return;
    // The first flag is set by a failed send, the second by the stream's destructor. Both are
    // needed: a child that prints nothing more would never cause another send that could fail.
    // Nothing is sent, since nobody is there to receive it.
    if (consumer_gone || run.consumer_gone->load()) {
      kill_slot_child(slot);
      co_return;
    }
    if (auto over = overflow->get()) {
      kill_slot_child(slot);
      wait_failure = *over;
      break;
    }
    const SlotState now = poll_slot_child(slot);
    if (now.killed) {
      wait_failure = "wait: subprocess killed by kill_inflight";
      break;
    }
    if (now.status) {
      status = now.status;
      break;
    }
    timer.expires_after(kRunPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (run.abandoned) co_return;
  if (wait_failure) {
    co_await send_failure(*events, *wait_failure);
    co_return;
  }
  const int code = core::process::exit_code(*status);
  if (code == 0 && WIFEXITED(*status)) {
    ExecOutput f;
    // The child's own final event decides the result if there was one. Otherwise the streamed text
    // is trimmed and taken as JSON or wrapped as text, just as the one-shot run does.
    if (pending_final) {
      f = std::move(*pending_final);
      f.external_session_id = captured;
      f.attachments = std::move(attachments);
    } else {
      const std::string t = trimmed(reply_text);
      if (auto v = parse_whole(t))
        f.result = std::move(*v);
      else
        f.result = nlohmann::json{{"text", t}};
      f.summary = "streamed " + cap.cmd + " (" + std::to_string(reply_text.size()) + "b stdout)";
      f.attachments = std::move(attachments);
      f.external_session_id = captured;
      f.cap_cwd = run.prep.workdir;
    }
    strip_reserved_attachment_keys(f.result);
    ExecStreamItem item = capability::Done{std::move(f)};
    (void)co_await send_item(*events, std::move(item));
    co_return;
  }
  // Only a failed exit needs standard error. The wait ends once the pipe does, which the group
  // kill in poll_slot_child brings about.
  std::optional<std::string> err = co_await err_done->pop();
  // Standard error that is not valid UTF-8 counts as empty here, both for the lost-session test
  // and for the message.
  std::string err_text = err && codec::is_valid_utf8(*err) ? *err : std::string();
  if (session_lost(cap, run.ctx, *strategy, err_text, code)) {
    ExecStreamItem item =
        capability::Failed{ExecuteError::session_invalid(*run.ctx.bridge.session_id())};
    (void)co_await send_item(*events, std::move(item));
    co_return;
  }
  co_await send_failure(*events,
                        "exit " + std::to_string(code) + ": " + cut_chars(trimmed(err_text), 500));
}

asio::awaitable<void> stream_task(std::shared_ptr<StreamRun> run) {
  const BridgeCapConfig& cap = run->cap;
  // The reference stays valid because `run`, which owns the queue, is a parameter kept in this
  // coroutine's frame.
  EventQueue& events = *run->events;
  const std::optional<::zelk::session::ProxyCheckout> checkout = top_checkout(cap);
  ::zelk::session::StrategyPtr strategy =
      ::zelk::session::build_strategy(cap.session_strategy, checkout);
  const ::zelk::session::TurnContext turn = turn_context(run->ctx);
  ::zelk::session::Invocation inv = strategy->build_invocation(turn, cap.args, run->prep.input);
  std::optional<::zelk::session::StrategyError> refused =
      co_await strategy->post_prepare(turn, inv);
  if (refused) {
    co_await send_failure(events, "session post_prepare: " + refused->display());
    co_return;
  }
  LaunchInputs li;
  li.args = cap.args;
  li.args.insert(li.args.end(), inv.args.begin(), inv.args.end());
  // The owner's tool policy holds for streamed runs as for one-shot ones.
  if (cap.tool_policy && tool_kind(cap.cmd) == ToolKind::claude) {
    auto flags = claude_tool_flags(*cap.tool_policy);
    li.args.insert(li.args.end(), flags.begin(), flags.end());
  }
  std::optional<std::string> stdin_text;
  // Two cases are enough: execute_stream_with_context sends stdin_json caps through the one-shot
  // run, so they never arrive here.
  if (cap.mode == BridgeMode::prompt_arg)
    li.args.push_back(prompt_text(inv.input));
  else
    stdin_text = prompt_text(inv.input);
  li.workspace = run->prep.workspace;
  li.session = run->prep.session;
  li.skills = run->prep.skills;
  li.parent_task = run->prep.parent_task;
  li.cpu_limit = run->prep.cpu_limit;
  li.inv_env = inv.env;
  li.bypass = run->ctx.bridge.reserved_flag;
  Result<Launched> launched = launch(cap, li);
  if (!launched) {
    co_await send_failure(events, launched.error().message());
    co_return;
  }
  const std::optional<std::string> task_id =
      run->ctx.bridge.task_id().empty() ? std::nullopt
                                        : std::optional<std::string>(run->ctx.bridge.task_id());
  const std::string key = ensure_task_id(task_id);
  std::unique_ptr<Child> child = std::move(launched->child);
  auto ex = co_await asio::this_coro::executor;
  auto in_sd = std::make_shared<stream_descriptor>(ex, child->process().take_stdin());
  const int out_fd = child->process().take_stdout();
  if (out_fd < 0) {
    co_await send_failure(events, "stdout pipe missing");
    co_return;
  }
  auto out_sd = std::make_shared<stream_descriptor>(ex, out_fd);
  auto err_sd = std::make_shared<stream_descriptor>(ex, child->process().take_stderr());
  ChildSlot slot = register_child(key, cap, std::move(child));

  std::shared_ptr<runtime::QueueSender<std::string>> ack_sender;
  std::shared_ptr<AckQueue> ack_queue;
  if (run->emit_mode) {
    ack_queue = std::make_shared<AckQueue>(32);
    ack_sender = std::make_shared<runtime::QueueSender<std::string>>(ack_queue);
  }
  auto overflow = std::make_shared<Overflow>();
  // The reader runs under the total-time limit, and from before the input is fed.
  auto reader_done = std::make_shared<Mailbox<int>>();
  asio::co_spawn(
      ex,
      [=, &run_ref = *run]() -> asio::awaitable<void> {
        co_await stream_reader(out_sd, err_sd, slot, run->events, ack_sender, run_ref,
                               inv.capture_session, strategy, overflow);
        reader_done->put(1);
      },
      asio::detached);
  auto feed_done = std::make_shared<Mailbox<std::optional<std::string>>>();
  {
    const bool emit_mode = run->emit_mode;
    asio::co_spawn(
        ex,
        [in_sd, stdin_text, emit_mode, ack_queue, feed_done]() -> asio::awaitable<void> {
          std::optional<std::string> failed = co_await feed_stdin(*in_sd, stdin_text, emit_mode);
          if (!failed && ack_queue) {
            asio::co_spawn(co_await asio::this_coro::executor, ack_writer_task(in_sd, ack_queue),
                           asio::detached);
          } else if (!failed) {
            boost::system::error_code ignored;
            in_sd->close(ignored);
          }
          feed_done->put(std::move(failed));
        },
        asio::detached);
  }

  const auto limit =
      std::chrono::seconds(std::min<std::uint64_t>(cap.bridge_max_secs, 946080000ULL));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex);
  bool fed = false;
  for (;;) {
    // Asked first, so a reader that has ended settles the run even if the deadline has passed in
    // the meantime. The value itself has no meaning; its presence says the reader is done.
    if (reader_done->take()) break;
    if (run->consumer_gone->load()) kill_slot_child(slot);  // the reader then ends at once
    if (!fed) {
      if (std::optional<std::optional<std::string>> f = feed_done->take()) {
        fed = true;
        if (*f) {
          kill_slot_child(slot);
          co_await send_failure(events, **f);
          break;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Set before the kill. The kill empties the slot, and a reader that saw this without the
      // flag would report the killed child as a second failure after the timeout.
      run->abandoned = true;
      co_await send_failure(events, "max total timeout: subprocess ran past " +
                                        std::to_string(cap.bridge_max_secs) + "s safety cap");
      auto stop = kill_inflight_graceful(key);
      (void)co_await std::move(stop);
      // The reader, abandoned, ends by itself once the group is gone.
      break;
    }
    timer.expires_after(kRunPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ack_sender.reset();
  // Each way out of the loop above comes through here, so the key does not stay in the in-flight
  // table after the run.
  unregister_inflight(key);
}

}  // namespace

asio::awaitable<std::unique_ptr<capability::ExecStream>> BridgeCapability::execute_stream(
    nlohmann::json input) const {
  capability::ExecContext ctx;
  auto s = execute_stream_with_context(std::move(ctx), std::move(input));
  co_return co_await std::move(s);
}

asio::awaitable<std::unique_ptr<capability::ExecStream>>
BridgeCapability::execute_stream_with_context(capability::ExecContext ctx,
                                              nlohmann::json input) const {
  Prepared prep;
  prep.parent_task = parent_task_id(input, ctx);
  prep.cpu_limit = effective_cpu_limit_secs(input, config_.cpu_limit_secs);
  prep.input = strip_inband_keys(std::move(input));
  // A cap fed with JSON has no incremental form. Its one-shot run is awaited to the end, and the
  // outcome is returned as a stream with a single item, Done or Failed.
  if (config_.mode == BridgeMode::stdin_json) {
    capability::ExecContext plain;
    plain.bridge = ctx.bridge;
    auto run = execute_with_context(std::move(plain), std::move(prep.input));
    ExecResult r = co_await std::move(run);
    std::deque<ExecStreamItem> items;
    if (auto* out = std::get_if<ExecOutput>(&r))
      items.push_back(capability::Done{std::move(*out)});
    else
      items.push_back(capability::Failed{std::get<ExecuteError>(std::move(r))});
    co_return std::make_unique<capability::ListStream>(std::move(items));
  }
  ignore_sigpipe_once();
  auto events = std::make_shared<EventQueue>(64);
  Result<Prepared> dirs = prepare_dirs(config_, ctx, std::move(prep));
  // A directory that cannot be prepared is reported as the only item of a stream, so the consumer
  // has one way of receiving failures.
  if (!dirs) {
    std::deque<ExecStreamItem> items;
    items.push_back(capability::Failed{ExecuteError::input_invalid(dirs.error().message())});
    co_return std::make_unique<capability::ListStream>(std::move(items));
  }
  auto run = std::make_shared<StreamRun>();
  run->cap = config_;
  // Only the bridge part of the context is copied; the rest stays empty in the run.
  run->ctx.bridge = ctx.bridge;
  run->prep = std::move(*dirs);
  run->emit_mode = !descriptor_.experimental_emits.empty();
  run->events = events;
  auto ex = co_await asio::this_coro::executor;
  // The run goes on by itself while the stream is returned at once. A launch that fails therefore
  // shows up later as a Failed item and not as a failure of this call.
  asio::co_spawn(
      ex,
      [run]() -> asio::awaitable<void> {
        co_await stream_task(run);
        // Closes the sending end however stream_task returned. This is what lets the consumer's
        // next() report the end after the last item instead of waiting for another.
        run->events->close_sender();
      },
      asio::detached);
  co_return std::make_unique<BridgeStream>(events, run->consumer_gone);
}

}  // namespace zelk::agent::bridge::bridge_exec
