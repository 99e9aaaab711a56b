/*
 * Publishes one cap whose tasks are answered by a backend of the user's: either a URL that each
 * task is POSTed to, or one long-lived child process that gets a JSON line per task and answers
 * with a line. run checks the arguments, starts the child if there is one, registers the cap under
 * supervision, runs the self-check and then waits to be stopped. The task handler shares one
 * BackendState, through which forward_task picks the backend. Tasks for the child take turns under
 * its lock, because replies are matched to tasks by order alone.
 */
#include "cli/cmds/publish_backend.h"

#include <signal.h>

#include <cstdio>
#include <map>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "adapter_bridge/adapter.h"
#include "agent/text_util.h"
#include "cli/cmds/cap.h"
#include "cli/cmds/release_args.h"
#include "cli/mcp.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/process.h"
#include "http/client.h"
#include "http/message.h"

namespace zelk::cli::cmds::publish_backend {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using nlohmann::json;

namespace {

// Used for the self-check when no daemon URL was given; the registration then gets no URL from
// here either.
constexpr std::string_view kDefaultHttpBase = "http://127.0.0.1:7878";

void say_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string first_chars(std::string_view text, std::size_t n) {
  // Characters, not bytes: never cut inside a UTF-8 sequence.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4
    // is 14, so three. A stray continuation byte counts as one character, so the loop always moves
    // on.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past it: a lone 0xE2 as the last byte
  // adds three. The min brings i back to the size.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

// The order of the members matters: process has to be constructed first, because in and out take
// their pipes from it. buf outlives a single read and keeps the bytes that arrived after the line
// just returned.
struct BackendChild {
  core::process::Process process;
  stream_descriptor in;
  stream_descriptor out;
  sdk::AsyncMutex lock;
  std::string buf;
  bool eof = false;

  BackendChild(core::process::Process p, asio::any_io_executor ex)
      : process(std::move(p)),
        in(ex, process.take_stdin()),
        out(ex, process.take_stdout()),
        lock(ex) {}

  // One line without its end; none at the end of output before any byte.
  asio::awaitable<Result<std::optional<std::string>>> read_line() {
    for (;;) {
      auto nl = buf.find('\n');
      // Looks in the buffer before reading: after a chunk "a\nb\n" the first call returns "a" and
      // the next returns "b" without touching the pipe. At the end of output an unterminated rest
      // counts as a last line.
      if (nl != std::string::npos || (eof && !buf.empty())) {
        std::string line = buf.substr(0, nl == std::string::npos ? buf.size() : nl);
        buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!codec::is_valid_utf8(line)) co_return Error("stream did not contain valid UTF-8");
        co_return std::optional<std::string>(std::move(line));
      }
      if (eof) co_return std::optional<std::string>();
      char chunk[8192];
      boost::system::error_code ec;
      const std::size_t n = co_await out.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // Goes round once more so that bytes still in the buffer are returned before the end is
        // reported.
        eof = true;
        continue;
      }
      if (ec) co_return Error(ec.message());
      buf.append(chunk, n);
    }
  }
};

// Copies field by field, so a new option has to be added here to reach run.
PublishBackend PublishBackend::from_args(const zelk::cmds::PublishBackend& a) {
  PublishBackend p;
  p.id = a.id;
  p.description = a.description;
  p.kind = a.kind;
  p.header = a.header;
  p.short_ = a.short_;
  p.schema = a.schema;
  p.output_schema = a.output_schema;
  p.task_examples = a.task_examples;
  p.daemon_url = a.daemon_url;
  p.backend = a.backend;
  p.backend_cmd = a.backend_cmd;
  p.cwd = a.cwd;
  p.concurrency = a.concurrency;
  return p;
}

// Accepts either form of the daemon address and derives the other. Trailing slashes go first, so
// that the suffix test below also matches "/register/".
DaemonUrls daemon_urls(std::string_view given) {
  std::string text(given);
  while (!text.empty() && text.back() == '/') text.pop_back();
  DaemonUrls urls;
  if (text.starts_with("ws://") || text.starts_with("wss://")) {
    urls.socket = text;
    std::string base =
        text.starts_with("ws://") ? "http://" + text.substr(5) : "https://" + text.substr(6);
    if (base.ends_with("/register")) base.resize(base.size() - 9);
    urls.http_base = base;
  } else {
    urls.http_base = text;
    urls.socket = zelk::mcp::registration_url(text);
  }
  return urls;
}

// No path is a success with an empty optional, which stays distinct from a file that contains a
// JSON null.
Result<std::optional<json>> read_json_file_opt(const std::optional<std::string>& path) {
  if (!path) return std::optional<json>();
  auto text = read_file(*path);
  if (!text || !codec::is_valid_utf8(*text))
    return (text ? Error("stream did not contain valid UTF-8") : std::move(text).error())
        .context("read " + *path);
  json v = json::parse(*text, nullptr, false);
  // The first parse reports failure without throwing and without a message, so the text is parsed
  // again only to obtain the parser's wording.
  if (v.is_discarded()) {
    try {
      const json reparsed = json::parse(*text);  // throws the parser's own message
    } catch (const json::exception& e) {
      return Error(e.what()).context("parse JSON " + *path);
    }
  }
  return std::optional<json>(std::move(v));
}

// The first word is the program and the others its arguments: "python my_agent.py --flag" runs
// python with two arguments. SIGPIPE is ignored for the whole process, so that writing to a child
// that has exited gives forward_child an error instead of ending the command.
Result<std::shared_ptr<BackendChild>> start_child(asio::any_io_executor ex,
                                                  const std::string& backend_cmd,
                                                  const std::optional<std::string>& cwd) {
  std::vector<std::string> words = adapter_bridge::split_words(backend_cmd);
  if (words.empty()) return Error("backend-cmd is empty");
  ::signal(SIGPIPE, SIG_IGN);
  core::process::SpawnOptions options;
  options.program = words.front();
  options.args.assign(words.begin() + 1, words.end());
  options.in = core::process::Stdio::pipe;
  options.out = core::process::Stdio::pipe;
  // Only stdout carries replies; what the child writes to stderr goes to this command's own
  // stderr.
  options.err = core::process::Stdio::inherit;
  if (cwd) options.cwd = *cwd;
  auto child = core::process::Process::spawn(options);
  if (!child) return std::move(child).error().context("spawn backend-cmd: " + backend_cmd);
  return std::make_shared<BackendChild>(std::move(*child), ex);
}

namespace {

// The state is taken by reference and has to outlive the request; forward_task holds it in its own
// frame while it waits.
asio::awaitable<Result<json>> forward_http(const BackendState& state, json input) {
  const std::string url = *state.backend;
  // A new client per task; no time limit of this command's own.
  http::Client client;
  std::map<std::string, std::string> headers;
  for (const auto& h : state.headers) {
    // Only the first colon splits, so "X-Team: a:b" gives the value "a:b". An entry without a
    // colon is skipped, and of two entries with the same spelling of the name the later one wins.
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    headers[std::string(zelk::agent::trim_unicode(h.substr(0, colon)))] =
        std::string(zelk::agent::trim_unicode(h.substr(colon + 1)));
  }
  http::Headers hs;
  for (const auto& [k, v] : headers) hs.set(k, v);
  auto posting = client.post(url, input.dump(), "application/json", std::move(hs));
  auto res = co_await std::move(posting);
  if (!res) co_return std::move(res).error();
  if (res->status >= 200 && res->status <= 299) {
    auto ct = res->headers.get("Content-Type");
    bool is_json = false;
    if (ct) {
      bool visible = true;
      for (char c : *ct)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          visible = false;
        else if (static_cast<unsigned char>(c) >= 0x7f)
          visible = false;
      // A substring match, so "application/json; charset=utf-8" counts as JSON while
      // "application/problem+json" does not. A control character other than tab, or a byte from
      // 0x7f up, also makes the body plain text.
      is_json = visible && ct->find("application/json") != std::string_view::npos;
    }
    if (is_json) {
      try {
        co_return json::parse(res->body);
      } catch (const json::exception& e) {
        co_return Error(std::string("error decoding response body: ") + e.what());
      }
    }
    // A successful reply that is not declared as JSON is still delivered, wrapped in an object
    // under "text".
    co_return json::object({{"text", res->body}});
  }
  std::string reason(http::reason_phrase(res->status));
  co_return Error("HTTP " + std::to_string(res->status) + " " +
                  (reason.empty() ? "<unknown status code>" : reason) + ": " +
                  first_chars(res->body, 200));
}

asio::awaitable<Result<json>> forward_child(std::shared_ptr<BackendChild> child, json input) {
  // Held from the write until the reply has been read. Without it two tasks could interleave and
  // receive each other's answers. The guard below releases it on every return, errors included.
  co_await child->lock.lock();
  struct Unlock {
    sdk::AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{child->lock};
  // dump() without indentation escapes newlines inside strings, so one task is exactly one line.
  // The child has to answer each with one line of JSON, since whatever it prints on stdout is
  // taken as a reply.
  const std::string line = input.dump() + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(child->in, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  auto reading = child->read_line();
  auto got = co_await std::move(reading);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return Error("subprocess closed stdout (early exit?)");
  try {
    co_return json::parse(**got);
  } catch (const json::exception& e) {
    co_return Error(e.what()).context("parse subprocess stdout JSON: " + first_chars(**got, 200));
  }
}

}  // namespace

// The state is taken by value so that the coroutine owns its copy; the copy still points to the
// same child. When both backends are set, the URL is used.
asio::awaitable<Result<json>> forward_task(BackendState state, json input) {
  if (state.backend) {
    auto forwarding = forward_http(state, std::move(input));
    co_return co_await std::move(forwarding);
  }
  if (state.child) {
    auto forwarding = forward_child(state.child, std::move(input));
    co_return co_await std::move(forwarding);
  }
  co_return Error("no backend");
}

sdk::TaskHandler task_handler(std::shared_ptr<const BackendState> state) {
  return sdk::make_handler([state](json input) { return forward_task(*state, std::move(input)); });
}

asio::awaitable<Result<void>> run(PublishBackend args, const publish_hosting::Hosted* hosted) {
  auto ex = co_await asio::this_coro::executor;
  if (args.id.empty()) co_return Error("--id required");
  if (args.description.empty()) co_return Error("--description required");
  if (!args.backend && !args.backend_cmd)
    co_return Error("specify either --backend <url> or --backend-cmd \"<cmd args>\"");
  // The files are parsed here only as a check: an unreadable or malformed one ends the command
  // before a child is started or the cap registered.
  for (const auto* path : {&args.schema, &args.output_schema, &args.task_examples}) {
    auto read = read_json_file_opt(*path);
    if (!read) co_return std::move(read).error();
  }
  say_err("[publish] id=" + args.id + "  kind=" + args.kind + "\n");
  say_err("[publish] description=" + args.description + "\n");
  if (args.short_) say_err("[publish] short=" + *args.short_ + "\n");

  auto state = std::make_shared<BackendState>();
  state->headers = args.header;
  state->backend = args.backend;
  if (args.backend_cmd) {
    auto child = start_child(ex, *args.backend_cmd, args.cwd);
    if (!child) co_return std::move(child).error();
    state->child = *child;
    say_err("[publish] backend-cmd subprocess started: " + *args.backend_cmd + "\n");
  }
  say_err("[publish] registering cap '" + args.id + "' with the daemon (supervised)...\n");

  std::optional<DaemonUrls> urls;
  if (args.daemon_url) urls = daemon_urls(*args.daemon_url);
  sdk::ReverseToolOptions options{args.requires_reverse_tools, args.optional_reverse_tools,
                                  args.workspace_mode};
  // The handler keeps the shared state, and with it the child, alive for as long as the supervisor
  // holds it.
  sdk::SuperviseHandle supervised =
      sdk::supervise(ex, args.id, args.description, options, task_handler(state),
                     urls ? std::optional<std::string>(urls->socket) : std::nullopt);

  const std::string base = urls ? urls->http_base : std::string(kDefaultHttpBase);
  // Awaited before the waiting begins, so the check is over when the line about waiting for tasks
  // is printed.
  auto checking = cap::report_publish_self_check(base, args.id);
  co_await std::move(checking);

  say_err("[publish] ✅ '" + args.id + "' registered; waiting for tasks" +
          (hosted ? "...\n" : " (Ctrl-C to exit)...\n"));
  auto waiting = publish_hosting::wait_until_stopped(hosted, {SIGINT});
  Result<void> stopped = co_await std::move(waiting);
  if (!stopped) co_return stopped;
  if (!hosted) say_err("\n[publish] Ctrl-C received; unregistering...\n");
  // Asks the supervisor to stop through a shared flag; run returns without waiting for it to
  // react.
  supervised.stop->store(true);
  co_return ok();
}

}  // namespace zelk::cli::cmds::publish_backend
