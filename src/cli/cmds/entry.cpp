/*
 * Talks to the local daemon for a command-line session: it checks, starts and stops the daemon,
 * and sends a line of text to a capability and shows the reply as it streams. For such a call,
 * call_default_cap() posts the request and collects the received pieces in one buffer, from which
 * drain_sse_blocks() cuts complete events for a handler that prints them or ends the call. A
 * spinner thread writes to the same standard output, so it has to be stopped before reply text is
 * printed.
 */
#include "cli/cmds/entry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/admin_auth.h"
#include "cli/auto_update/auto_update.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/serve.h"
#include "cli/daemon_pid.h"
#include "cli/std_streams.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::entry {

using agent::ascii_lower;
using nlohmann::json;

// --- detail ---------------------------------------------------------------------------------

namespace detail {

// The flush makes text without a line break, such as a spinner frame or a reply chunk, appear at
// once.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void say_err(std::string_view text) {
  // Pending standard output goes first, so the two streams keep their order on a shared terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

Result<http::Response> send_json(const std::string& method, const std::string& url,
                                 const std::string& body, std::optional<int> timeout_ms,
                                 bool admin) {
  http::ClientOptions options;
  if (timeout_ms) options.timeout = std::chrono::milliseconds(*timeout_ms);
  auto client = http::Client::create(options);
  if (!client) return client.error();
  http::Headers headers;
  if (!body.empty()) headers.set("content-type", "application/json");
  http::Request req = http::client_request(method, url, std::move(headers), body);
  if (admin) req = admin_auth::with_admin_token(std::move(req));
  return client->send_blocking(std::move(req));
}

Result<int> run_self(const std::vector<std::string>& args) {
  auto exe = self_exe();
  if (!exe) return exe.error();
  // Text still buffered here would otherwise appear after the child's own output.
  std::fflush(stdout);
  core::process::SpawnOptions options;
  options.program = *exe;
  options.args = args;
  auto child = core::process::Process::spawn(options);
  if (!child) return child.error();
  int status = child->wait();
  return core::process::exit_code(status);
}

Result<std::string> read_stdin_line() {
  std::string line;
  // getline still succeeds on a last line without a line break and fails when nothing is left to
  // read. The `\r` of CRLF input is dropped below.
  if (!std::getline(zelk::cli::in_stream(), line))
    return Error("read standard input: end of input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts decimal digits after one optional `+`: `+7` gives 7, while an empty string, `-1` and
// 4294967296 give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the input is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace detail

using detail::is_2xx;
using detail::say;
using detail::status_text;

// --- Shared helpers -------------------------------------------------------------------------

std::optional<std::string> infer_provider(std::string_view id, std::string_view command) {
  // The tests run in order and the first match wins. The id `my-gpt` with the command
  // `/opt/bin/codex exec` has the base `codex`, so it gives codex before the search for `gpt` is
  // reached.
  const std::string haystack = ascii_lower(std::string(id) + " " + std::string(command));
  std::string base;
  const std::vector<std::string> words = ::zelk::cmds::serve::split_bridge_argv(command);
  if (!words.empty()) {
    base = ascii_lower(words.front());
    if (const auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  }
  if (base == "claude") return "anthropic";
  if (haystack.find("anthropic") != std::string::npos) return "anthropic";
  if (base == "codex") return "codex";
  if (base.starts_with("openai")) return "openai";
  if (haystack.find("openai") != std::string::npos || haystack.find("gpt") != std::string::npos)
    return "openai";
  return std::nullopt;
}

Result<std::string> self_exe() {
  auto path = auto_update::own_executable();
  if (path.empty()) return Error("locate this program: /proc/self/exe cannot be read");
  return path.string();
}

Result<json> get_json(const std::string& url) {
  auto client = http::Client::create({.timeout = std::chrono::seconds(8)});
  if (!client) return client.error();
  auto res = client->get_blocking(url);
  if (!res) return res.error();
  if (!is_2xx(res->status)) return Error("GET " + url + ": HTTP " + status_text(res->status));
  // With exceptions off, bad JSON comes back as a discarded value; a literal `null` is valid JSON
  // and passes.
  json value = json::parse(res->body, nullptr, false);
  if (value.is_discarded()) return Error("GET " + url + ": the reply is not JSON");
  return value;
}

// A JSON answer from either endpoint counts as alive. They are tried in turn, each under
// get_json's 8-second limit, so a hanging daemon can hold the caller for about 16 seconds.
bool daemon_alive(std::string_view base) {
  if (get_json(std::string(base) + "/health")) return true;
  return static_cast<bool>(get_json(std::string(base) + "/info"));
}

std::string shorten_id(std::string_view id) {
  if (id.size() <= 24) return std::string(id);
  return std::string(id.substr(0, 8)) + "…" + std::string(id.substr(id.size() - 6));
}

// --- Status line and daemon start -----------------------------------------------------------

void print_status_line(std::string_view base) {
  auto info = get_json(std::string(base) + "/info");
  if (!info) {
    say("⚠ daemon not responding\n");
    return;
  }
  // A failed peers request or an unexpected member type does not stop the line: the peer then
  // shows as `?`, the count as 0 and the state as not ready.
  auto peers = get_json(std::string(base) + "/peers");
  std::string peer = "?";
  std::string caps;
  bool ready = false;
  if (info->is_object()) {
    if (auto it = info->find("peerId"); it != info->end() && it->is_string())
      peer = it->get<std::string>();
    if (auto it = info->find("capabilities"); it != info->end() && it->is_array())
      for (const json& c : *it)
        if (c.is_string()) caps += (caps.empty() ? "" : ",") + c.get<std::string>();
    if (auto it = info->find("zelkServiceReady"); it != info->end() && it->is_boolean())
      ready = it->get<bool>();
  }
  std::uint64_t connected = 0;
  if (peers && peers->is_object())
    if (auto it = peers->find("connected"); it != peers->end() && it->is_number_unsigned())
      connected = it->get<std::uint64_t>();
  say("zelk  peer " + shorten_id(peer) + "  caps [" + caps + "]  peers " +
      std::to_string(connected) + "  " + (ready ? "✓" : "…") + "ready\n");
}

Result<void> spawn_background_daemon() {
  if (auto made = core::ensure_zelk_home(); !made) return made;
  auto args = ::zelk::cmds::daemon::child_args({}, 7878);
  auto spawned = ::zelk::cmds::daemon::spawn_detached(args);
  if (!spawned) return spawned.error();
  return ok();
}

int stop_local_daemon() {
  auto pid = zelk::daemon::read_daemon_pid();
  // The process is checked before it is signalled, since a stale record could name an unrelated
  // one that has taken the number. The exit is not awaited.
  if (!pid || !zelk::daemon::is_zelk_daemon(*pid)) return 0;
  return ::kill(*pid, SIGTERM) == 0 ? 1 : 0;
}

// --- Free-text call -------------------------------------------------------------------------

void drain_sse_blocks(std::string& buffer,
                      const std::function<bool(const std::string&, const std::string&)>& on_event) {
  // Takes out whole events and leaves an unfinished tail for the next piece: `event: chunk\ndata:
  // {}\n\nda` reports chunk with `{}` and keeps `da`.
  for (;;) {
    std::size_t end = buffer.find("\n\n");
    if (end == std::string::npos) return;
    std::string block = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    std::string name, data;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      std::size_t nl = block.find('\n', pos);
      std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("event:")) {
        name = detail::trim(line.substr(6));
      } else if (line.starts_with("data:")) {
        // Several data lines of one event are joined by line breaks, as the event-stream format
        // defines.
        if (!data.empty()) data += "\n";
        data += detail::trim(line.substr(5));
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // An event without data, such as a keep-alive comment, is not reported.
    if (data.empty()) continue;
    if (!on_event(name, data)) return;
  }
}

namespace {

// The spinner of a call waiting for its first chunk, drawn by a thread of its own every 80 ms
// until the reply starts streaming or ends.
class Spinner {
 public:
  Spinner() : thread_([this] { loop(); }) {}
  ~Spinner() { stop(); }

  // Stops the ticks for good and wipes the spinner line when one is shown.
  void stop() {
    {
      // Setting the flag under the lock keeps the loop from missing it just before a wait. The
      // early return lets the handler and the destructor both call stop().
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // Joined with the lock released, because the loop needs mu_ to wake and leave. After the join
    // no frame can overwrite reply text.
    if (thread_.joinable()) thread_.join();
    clear();
  }
  void clear() {
    std::lock_guard lock(mu_);
    if (shown_) {
      say("\r\x1b[K");
      shown_ = false;
    }
  }

 private:
  void loop() {
    static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::unique_lock lock(mu_);
    while (!stopped_) {
      ++counter_;
      say(std::string("\r\x1b[K") + frames[counter_ % 10] + " thinking");
      shown_ = true;
      // Waiting releases the lock, so stop() can set the flag and cut the 80 ms short.
      cv_.wait_for(lock, std::chrono::milliseconds(80), [this] { return stopped_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool shown_ = false;
  unsigned counter_ = 0;
  // Declared last because members are initialised in this order and the thread uses the ones above
  // as soon as it starts.
  std::thread thread_;
};

}  // namespace

// default_cap is filled through the reference: when empty, it takes the id of the first listed
// capability and keeps it for later calls, even if this one fails.
Result<void> call_default_cap(std::string_view base, std::optional<std::string>& default_cap,
                              const std::string& line) {
  if (!default_cap) {
    auto caps = get_json(std::string(base) + "/capabilities");
    if (!caps) return caps.error();
    if (caps->is_array() && !caps->empty() && (*caps)[0].is_object() && (*caps)[0].contains("id") &&
        (*caps)[0]["id"].is_string()) {
      default_cap = (*caps)[0]["id"].get<std::string>();
    } else {
      return Error("no default cap; run /agent add or /use <cap-id> first");
    }
  }
  auto info = get_json(std::string(base) + "/info");
  if (!info) return info.error();
  std::string peer;
  if (info->is_object() && info->contains("peerId") && (*info)["peerId"].is_string())
    peer = (*info)["peerId"].get<std::string>();

  // The daemon takes a bare peer id as `peerId`; its `peer` member must be a full multiaddr.
  json body = {{"peerId", peer}, {"capability", *default_cap}, {"input", {{"text", line}}}};
  auto client = http::Client::create({.timeout = std::chrono::seconds(120)});
  if (!client) return client.error();
  http::Headers headers;
  headers.set("content-type", "application/json");
  headers.set("accept", "text/event-stream");
  http::Request req = http::client_request("POST", std::string(base) + "/call?stream=1",
                                           std::move(headers), body.dump());

  // The request runs on an event loop of its own on this thread; the spinner on another.
  boost::asio::io_context ctx;
  std::optional<Result<void>> outcome;
  // The coroutine reaches its captures through this lambda object and the enclosing locals, which
  // therefore have to outlive ctx.run().
  auto session = [&]() -> boost::asio::awaitable<Result<void>> {
    auto opening = client->open(std::move(req));
    Result<http::Response> opened = co_await std::move(opening);
    if (!opened) co_return opened.error();
    if (!is_2xx(opened->status)) {
      std::string text = opened->body;
      // The error body may continue in the stream; it is gathered up to its end or the first read
      // error, so the message holds what arrived.
      if (opened->stream) {
        for (;;) {
          auto reading = opened->stream->next();
          auto piece = co_await std::move(reading);
          if (!piece || !*piece) break;
          text += **piece;
        }
      }
      co_return Error("daemon /call HTTP " + status_text(opened->status) + ": " +
                      agent::utf8_lossy(text));
    }
    // Created after the status check, so an HTTP error is returned without a spinner. Its
    // destructor stops the thread on the return paths below.
    Spinner spinner;
    bool streaming = false;
    // The handler returns a plain bool, so it leaves the outcome here, and the code that drains
    // the buffer looks at it afterwards.
    std::optional<Result<void>> ended;
    std::string buffer;
    auto handle = [&](const std::string& name, const std::string& data) -> bool {
      if (name == "chunk") {
        if (!streaming) {
          spinner.stop();
          streaming = true;
        }
        json v = json::parse(data, nullptr, false);
        if (v.is_object() && v.contains("text") && v["text"].is_string())
          say(v["text"].get<std::string>());
        return true;
      }
      if (name == "result") {
        spinner.stop();
        // The chunks have already shown the reply, so the final text is not printed again.
        if (streaming) {
          say("\n");
          ended = ok();
          return false;
        }
        json v = json::parse(data, nullptr, false);
        if (v.is_discarded()) {
          ended = ok();
          return false;
        }
        // Data of `{"result":{"text":"hi"}}` prints `hi`. Without that wrapper the value itself is
        // examined, and one without a text string is printed as indented JSON.
        const json& r = v.is_object() && v.contains("result") ? v["result"] : v;
        if (r.is_object() && r.contains("text") && r["text"].is_string())
          say(r["text"].get<std::string>() + "\n");
        else
          say(r.dump(2) + "\n");
        ended = ok();
        return false;
      }
      if (name == "error") {
        json v = json::parse(data, nullptr, false);
        // An error event whose data is not JSON is passed over, and reading goes on.
        if (v.is_discarded()) return true;
        spinner.stop();
        std::string message = "(unknown)";
        if (v.is_object() && v.contains("message") && v["message"].is_string())
          message = v["message"].get<std::string>();
        ended = Error("daemon: " + message);
        return false;
      }
      return true;
    };
    if (!opened->body.empty()) {
      buffer += agent::utf8_lossy(opened->body);
      drain_sse_blocks(buffer, handle);
      if (ended) co_return std::move(*ended);
    }
    if (opened->stream) {
      for (;;) {
        auto reading = opened->stream->next();
        Result<std::optional<std::string>> piece = co_await std::move(reading);
        if (!piece) co_return piece.error();
        if (!*piece) break;
        buffer += agent::utf8_lossy(**piece);
        drain_sse_blocks(buffer, handle);
        if (ended) co_return std::move(*ended);
      }
    }
    // Reached when the reply ends without a result event or a readable error event; that counts as
    // success.
    spinner.stop();
    if (!streaming) say("\n");
    co_return ok();
  };
  // This handler runs inside ctx.run(), so the outcome is stored before run() returns, be it the
  // session's result or the text of an exception.
  boost::asio::co_spawn(ctx, session(), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = Error(ex.what());
      }
    } else {
      outcome = std::move(r);
    }
  });
  ctx.run();
  if (!outcome) return Error("the call ended without an outcome");
  return std::move(*outcome);
}

}  // namespace zelk::cli::cmds::entry
