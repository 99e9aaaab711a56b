/*
 * Polls a daemon's inbox over HTTP and has a command-line model tool answer requests that have
 * waited too long. run_loop fetches the list on each tick, filters it by age, failure count and
 * running handlers, and starts one detached handle_request per remaining item. The handler builds
 * a command with tool_command, runs it through run_tool and posts the answer back. An id enters
 * the shared in-flight set before its handler starts and leaves when it ends, so a request never
 * has two handlers at once.
 */
#include "cli/auto_reply_http.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/process.h"
#include "http/client.h"

namespace zelk::cli::auto_reply_http {

using codec::field;

ZELK_DEFINE_STRUCT(InboxItem, "InboxItem", field("id", &InboxItem::id),
                   field("message", &InboxItem::message),
                   field("receivedAt", &InboxItem::received_at));

ZELK_DEFINE_STRUCT(InboxListResp, "InboxListResp",
                   field("requests", &InboxListResp::requests).or_default());

std::vector<InboxItem> read_inbox_reply(std::string_view body) {
  auto reply = codec::from_json<InboxListResp>(body);
  if (!reply) return {};
  return std::move(reply->requests);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::posix::stream_descriptor;

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Counts UTF-8 lead bytes and stops at the lead byte of character n + 1, so the cut does not split
// a character. For "éab" (4 bytes) and n = 2 the loop breaks at index 3 and returns "éa".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == n) break;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// Appends until the first error; end of file arrives as one too, so text read before a failure is
// kept and the caller sees no error.
asio::awaitable<void> read_all(stream_descriptor& sd, std::string& out) {
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await sd.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    out.append(chunk, n);
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the loop and its handlers share.
struct Shared {
  std::mutex mutex;
  std::set<std::string> in_flight;
  // Failed tool runs per id; an id not seen before reads as 0, and a later success does not reset
  // the count.
  std::map<std::string, int> failures;
};

// Takes its arguments by value because it runs detached and outlives the polling round that
// started it. Only a failure to build or run the command sets `failure`; a reply that cannot be
// posted is logged but not counted.
asio::awaitable<void> handle_request(InboxItem item, std::string base, std::string llm,
                                     std::optional<std::string> prompt_file,
                                     std::chrono::milliseconds timeout, http::Client http,
                                     std::shared_ptr<Shared> shared) {
  say("[mcp/auto-reply] " + item.id + " → spawn " + llm);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  auto command = tool_command(llm, item.message, prompt_file);
  if (!command) {
    failure = unknown_llm_error(llm);
  } else {
    auto running = run_tool(std::move(*command), item.message, timeout);
    auto answer = co_await std::move(running);
    if (!answer) {
      failure = answer.error().message();
    } else {
      const nlohmann::json body = {{"id", item.id}, {"response", *answer}};
      auto posting = http.post(base + "/inbox/reply", body.dump(), "application/json");
      auto res = co_await std::move(posting);
      if (!res) {
        say("[mcp/auto-reply] " + item.id + " reply post: " + res.error().message());
      } else if (res->status < 200 || res->status > 299) {
        say("[mcp/auto-reply] " + item.id + " reply post: HTTP " + std::to_string(res->status) +
            ": " + first_chars(agent::trim_unicode(res->body), 200));
      } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        say("[mcp/auto-reply] " + item.id + " ok in " + std::to_string(ms) + "ms (" +
            std::to_string(char_count(*answer)) + " chars)");
      }
    }
  }
  if (failure) say("[mcp/auto-reply] " + item.id + " fail: " + *failure);
  // Locked only after the last co_await, so the mutex is not held across a suspension. Erasing the
  // id lets a later poll take the request again.
  std::lock_guard lock(shared->mutex);
  shared->in_flight.erase(item.id);
  // Testing for equality logs the message once, on the third failure; the && keeps successful runs
  // from touching the count.
  if (failure && ++shared->failures[item.id] == kMaxAttempts)
    say("[mcp/auto-reply] " + item.id + " failed " + std::to_string(kMaxAttempts) +
        " times; left to the host");
}

asio::awaitable<void> run_loop(AutoReplyConfig config) {
  auto shared = std::make_shared<Shared>();
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made) {
    say("[mcp/auto-reply] http client: " + made.error().message());
    co_return;
  }
  http::Client http = *made;
  std::string base = config.daemon_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<std::string> prompt_file;
  if (config.soul) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path dir =
        fs::temp_directory_path() / ("zelk-mcp-autoreply-" + std::to_string(ns > 0 ? ns : 0));
    const fs::path file = dir / (config.llm.starts_with("codex") ? "AGENTS.md" : "system.md");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A failed directory creation becomes the same Result as a failed write, so both are logged
    // and the loop goes on without a system prompt.
    Result<void> written =
        ec ? Result<void>(Error(ec.message())) : write_file_atomic(file, *config.soul);
    if (!written)
      say("[mcp/auto-reply] write system prompt: " + written.error().message());
    else
      prompt_file = agent::utf8_lossy(file.string());
  }

  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex);
    timer.expires_after(config.interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // An item is due once it is at least `grace` old: with now at 100000 ms and a grace of 10 s
    // the cutoff is 90000, so 90000 is taken and 90001 waits for a later round.
    const std::int64_t cutoff =
        now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(config.grace).count();
    auto getting = http.get(base + "/inbox/list");
    auto res = co_await std::move(getting);
    if (!res || res->status < 200 || res->status > 299) continue;
    for (auto& item : read_inbox_reply(res->body)) {
      if (item.received_at > cutoff) continue;
      {
        // insert returns false while a handler for the id is still running. With the defaults a
        // tool may take 120 s while the list is fetched every 5 s, so the same id can come up many
        // times.
        std::lock_guard lock(shared->mutex);
        if (shared->failures[item.id] >= kMaxAttempts) continue;
        if (!shared->in_flight.insert(item.id).second) continue;
      }
      // A task per request keeps a slow tool from holding up the polling.
      asio::co_spawn(ex,
                     handle_request(std::move(item), base, config.llm, prompt_file,
                                    config.request_timeout, http, shared),
                     asio::detached);
    }
  }
}

}  // namespace

std::string unknown_llm_error(std::string_view llm) {
  return "auto-reply: 不认识的 llm \"" + std::string(llm) + "\"";
}

std::optional<ToolCommand> tool_command(std::string_view llm, const std::string& message,
                                        const std::optional<std::string>& prompt_file) {
  ToolCommand c;
  if (llm == "claude") {
    c.program = "claude";
    c.args = {"-p", "--output-format=text"};
    if (prompt_file) {
      c.args.push_back("--system-prompt-file");
      c.args.push_back(*prompt_file);
    }
    c.args.push_back("--");
    c.args.push_back(message);
  } else if (llm == "codex" || llm == "auto") {
    c.program = "codex";
    c.args = {"exec", "--skip-git-repo-check", "--color=never"};
    if (prompt_file) {
      c.args.push_back("--cd");
      c.args.push_back(agent::utf8_lossy(fs::path(*prompt_file).parent_path().string()));
    }
    c.args.push_back("--");
    c.args.push_back(message);
  } else if (llm.starts_with("ollama:")) {
    c.program = "ollama";
    // Only the 7-character prefix is cut, so a colon in the model name survives: "ollama:m:8b"
    // runs "m:8b".
    c.args = {"run", std::string(llm.substr(7))};
    c.message_on_stdin = true;
  } else {
    return std::nullopt;
  }
  return c;
}

asio::awaitable<Result<std::string>> run_tool(ToolCommand command, std::string message,
                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Writing to a tool that has closed its standard input raises SIGPIPE, which by default ends
  // this process; ignored, it comes back as a write error. The setting is process-wide, so once is
  // enough.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  // An empty directory of its own: the tool sees none of the server's files.
  std::string dir_template = (fs::temp_directory_path() / "zelk-mcp-reply-XXXXXX").string();
  if (!::mkdtemp(dir_template.data()))
    co_return Error("mkdtemp: " + std::string(std::strerror(errno)));
  const fs::path workdir = dir_template;
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{workdir};

  core::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = workdir;
  options.in = core::process::Stdio::pipe;
  options.out = core::process::Stdio::pipe;
  options.err = core::process::Stdio::pipe;
  // Puts the tool in a process group apart from this one, so signal_group can kill it together
  // with its children and not this process.
  options.new_session = true;
  auto spawned = core::process::Process::spawn(options);
  if (!spawned) co_return Error("spawn " + command.program + ": " + spawned.error().message());
  auto child = std::make_shared<core::process::Process>(std::move(*spawned));
  auto ex = co_await asio::this_coro::executor;
  stream_descriptor in(ex, child->take_stdin());
  stream_descriptor out(ex, child->take_stdout());
  stream_descriptor err(ex, child->take_stderr());
  if (command.message_on_stdin) {
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(message),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
  }
  // Marks the end of input; without it a tool that reads standard input to its end would wait
  // until the time-out.
  in.close();

  std::string out_text, err_text;
  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The closure is gone before the coroutine resumes, so its data comes in as parameters, not
  // captures. The shared pointers keep process and flag alive for it even if run_tool has
  // returned.
  asio::co_spawn(
      ex,
      [](asio::steady_timer& t, std::shared_ptr<core::process::Process> c,
         std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        flag->store(true);
        c->signal_group(SIGKILL);
      }(deadline, child, timed_out),
      asio::detached);
  // Both pipes are drained at once, since a tool blocked on a full error pipe would never finish
  // its output. A kill at the deadline closes the tool's ends and so ends the reads.
  co_await (read_all(out, out_text) && read_all(err, err_text));
  deadline.cancel();
  // The pipes are closed: the child has exited or closed them; wait for it (killing it when
  // it lingers past the time-out with its pipes closed).
  while (!child->try_wait()) {
    asio::steady_timer poll(ex);
    poll.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // cancel leaves the expiry time unchanged, so it still serves as the limit here, where the
    // watcher no longer does. The flag keeps the kill from being repeated.
    if (!timed_out->load() && deadline.expiry() <= std::chrono::steady_clock::now()) {
      timed_out->store(true);
      child->signal_group(SIGKILL);
    }
  }
  // Checked before the status, because a killed tool would otherwise be reported as "exited None".
  if (timed_out->load()) co_return Error("timeout after " + std::to_string(timeout.count()) + "ms");
  const int status = *child->status();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string code =
        WIFEXITED(status) ? "Some(" + std::to_string(WEXITSTATUS(status)) + ")" : "None";
    const std::string excerpt = first_chars(agent::trim_unicode(agent::utf8_lossy(err_text)), 200);
    co_return Error(command.program + " exited " + code + ": " + excerpt);
  }
  // The lossy conversion matters to handle_request, where nlohmann's dump throws on invalid UTF-8.
  // Exit 0 without output is a success with an empty answer.
  co_return std::string(agent::trim_unicode(agent::utf8_lossy(out_text)));
}

void spawn(asio::any_io_executor ex, AutoReplyConfig config) {
  asio::co_spawn(ex, run_loop(std::move(config)), asio::detached);
}

}  // namespace zelk::cli::auto_reply_http
