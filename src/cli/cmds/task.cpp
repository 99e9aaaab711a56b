/*
 * Implements the `zelk task` subcommands as coroutines that talk to the daemon over HTTP. `run`
 * prepares the base URL and two clients, picks one subcommand and awaits it; `list`, `get`, `wait`
 * and `cancel` use the client with a time limit, while logs and watch share `follow` on the other
 * one. `follow` hands raw stream pieces to `EventPrinter`, which cuts them into events and prints
 * task text on standard output and progress, errors and the closing summary on standard error.
 * Failures are returned to the caller as errors, not printed here.
 */
#include "cli/cmds/task.h"

#include <cstdio>
#include <thread>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/call_args.h"
#include "cli/terminal_text.h"
#include "core/datetime.h"
#include "http/client.h"

namespace zelk::cli::cmds::task {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Writes by length, so a zero byte does not end the text. The bytes may stay in the stdio buffer;
// callers that need them to appear before later standard error output flush themselves.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string status_with_reason(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// Keeps the reply body in the message. `follow` builds its own text instead, because there part of
// the body may still be in the stream.
Error http_failure(const http::Response& res) {
  return Error("HTTP " + status_with_reason(res.status) + ": " + res.body);
}

// Gives the fallback for a non-object, a missing key and a value that is no string alike, so
// replies of an unexpected shape do not throw.
std::string text_or(const json& v, const char* key, std::string fallback) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Reads `status.state`. The "?" for a malformed reply matters to `wait`: it differs from
// "running", so it ends the polling.
std::string state_of(const json& v) {
  if (!v.is_object()) return "?";
  auto st = v.find("status");
  if (st == v.end() || !st->is_object()) return "?";
  return text_or(*st, "state", "?");
}

// Width is counted in bytes. Text that is already too long is returned whole and pushes the later
// columns to the right.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The first 23 bytes of a long capability, cut back to a character boundary, and "…".
std::string capability_cell(std::string cap) {
  if (cap.size() <= 24) return cap;
  // A 30-byte ASCII name keeps 23 bytes and gains "…", itself 3 bytes: 26 bytes in all, so `pad`
  // to 24 adds nothing, yet the cell shows 24 characters. When byte 23 lies inside a character,
  // the loop steps back to that character's first byte and drops it whole.
  std::size_t cut = 23;
  while (cut > 0 && (static_cast<unsigned char>(cap[cut]) & 0xC0) == 0x80) --cut;
  return cap.substr(0, cut) + "…";
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  // A timer error lands in `ec` instead of being thrown, and is ignored: an early wake only means
  // an earlier poll.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Turns the parser's exception into an `Error`. Any valid JSON passes, so callers check the shape
// they need.
Result<json> decode(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return Error(std::string("decode task reply: ") + e.what());
  }
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// `base` must not end in "/", since request paths starting with "/" are appended to it; `run` sees
// to that.
struct Ctx {
  http::Client client;
  std::string base;
};

}  // namespace detail

namespace {

using detail::Ctx;

asio::awaitable<Result<void>> list(const Ctx& c) {
  const std::string url = c.base + "/tasks";
  auto getting = c.client.get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status < 200 || res->status >= 300) co_return http_failure(*res);
  auto rows = decode(res->body);
  if (!rows) co_return std::move(rows).error();
  if (!rows->is_array()) co_return Error("decode task list: expected a JSON array");
  if (rows->empty()) {
    write_out("(no tasks)\n");
    co_return ok();
  }
  std::string out =
      pad("TASK_ID", 38) + "  " + pad("CAPABILITY", 24) + "  " + pad("STATUS", 14) + "  AGE\n";
  // One clock reading serves all rows, so their ages can be compared with each other.
  const auto now = std::chrono::system_clock::now();
  for (const json& row : *rows) out += list_row(row, now) + "\n";
  write_out(out);
  co_return ok();
}

// A 404 is an error in either mode. With `any_status` other non-2xx replies are decoded like a
// success; `get` passes false, so they become HTTP errors.
asio::awaitable<Result<json>> fetch(const Ctx& c, const std::string& id, bool any_status) {
  const std::string url = c.base + "/task/" + id;
  auto getting = c.client.get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status == 404) co_return Error("no such task: " + id);
  if (!any_status && (res->status < 200 || res->status >= 300)) co_return http_failure(*res);
  co_return decode(res->body);
}

asio::awaitable<Result<void>> get(const Ctx& c, const std::string& id) {
  auto fetching = fetch(c, id, false);
  Result<json> v = co_await std::move(fetching);
  if (!v) co_return std::move(v).error();
  write_out(v->dump(2) + "\n");
  co_return ok();
}

// Polls until the task leaves "running". The deadline is tested only after a reply, so even a
// timeout of 0 makes one request and succeeds if the task has already finished. The wait can
// overrun the timeout by the length of a pause and a request.
asio::awaitable<Result<void>> wait(const Ctx& c, const std::string& id,
                                   std::optional<std::uint64_t> timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    const std::string url = c.base + "/task/" + id;
    auto getting = c.client.get(url);
    Result<http::Response> res = co_await std::move(getting);
    if (!res) co_return std::move(res).error().context("GET " + url);
    if (res->status == 404) co_return Error("no such task: " + id);
    // Decoding comes before the status check, so a failed request with a JSON body still gets that
    // body printed below; one whose body is not JSON ends here as a decode error.
    auto v = decode(res->body);
    if (!v) co_return std::move(v).error();
    const bool answered = res->status >= 200 && res->status < 300;
    // Only a 2xx reply saying "running" continues the loop. Any other state counts as the end of
    // the task and makes the command succeed, whatever the outcome of the task was.
    if (answered && state_of(*v) == "running") {
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        co_return Error("wait timeout; task still running. Inspect with: zelk task get " + id);
      co_await pause(std::chrono::milliseconds(500));
      continue;
    }
    write_out(v->dump(2) + "\n");
    std::fflush(stdout);
    // The daemon could not give the task's state: the wait did not succeed.
    if (!answered)
      co_return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
    co_return ok();
  }
}

asio::awaitable<Result<void>> cancel(const Ctx& c, const std::string& id) {
  const std::string url = c.base + "/task/" + id + "/cancel";
  auto posting = c.client.post(url, "", "");
  Result<http::Response> res = co_await std::move(posting);
  if (!res) co_return std::move(res).error().context("POST " + url);
  if (res->status == 404) co_return Error("no such task (or already terminal): " + id);
  if (res->status < 200 || res->status >= 300) co_return http_failure(*res);
  write_out("cancelled " + id + "\n");
  co_return ok();
}

// The client may deliver the reply as a stream or as a complete body; both are handled, for
// failures as well as for events.
asio::awaitable<Result<void>> follow(const Ctx& c, const std::string& id) {
  const std::string url = c.base + "/task/" + id + "/stream";
  auto opening = c.client.open(http::client_request("GET", url));
  Result<http::Response> res = co_await std::move(opening);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status == 404) co_return Error("no such task: " + id);
  if (res->status < 200 || res->status >= 300) {
    std::string body = res->body;
    if (res->stream) {
      for (;;) {
        auto reading = res->stream->next();
        auto piece = co_await std::move(reading);
        // The first test is a read failure, the second the normal end of the stream. Either ends
        // the collection, and the HTTP status is still reported with whatever text arrived.
        if (!piece || !*piece) break;
        body += **piece;
      }
    }
    co_return Error("HTTP " + status_with_reason(res->status) + ": " + body);
  }
  // One printer serves the whole stream, because it holds the unfinished event between pieces.
  EventPrinter printer;
  if (!res->stream) {
    printer.feed(res->body);
    co_return ok();
  }
  for (;;) {
    auto reading = res->stream->next();
    auto piece = co_await std::move(reading);
    // A read failure in mid-stream makes the command fail, though events printed before it stay on
    // the screen.
    if (!piece) co_return std::move(piece).error();
    if (!*piece) break;
    printer.feed(**piece);
  }
  co_return ok();
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::uint64_t> secs) {
  if (!secs) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // Whole seconds left before the clock's largest value. Without this test a huge timeout would
  // overflow the addition below; a value equal to `room` still fits.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (*secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(*secs);
}

// 59 gives "59s", 125 gives "2m5s" and 3725 gives "1h2m". Negative values, from a creation time
// ahead of the local clock, take the first branch, as in "-5s". Hours are not folded into days:
// 90000 gives "25h0m".
std::string age_text(std::int64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m" + std::to_string(secs % 60) + "s";
  return std::to_string(secs / 3600) + "h" + std::to_string((secs % 3600) / 60) + "m";
}

std::string list_row(const json& row, std::chrono::system_clock::time_point now) {
  // The age stays "?" when `createdAt` is missing, is not a string or does not parse.
  std::string age = "?";
  if (row.is_object() && row.contains("createdAt") && row["createdAt"].is_string()) {
    if (auto t = parse_rfc3339(row["createdAt"].get<std::string>())) {
      const std::int64_t now_ms = unix_millis(DateTime(now));
      age = age_text((now_ms - unix_millis(*t)) / 1000);
    }
  }
  // The widths 38, 24 and 14 must match the heading written by `list`.
  return pad(text_or(row, "id", "?"), 38) + "  " +
         pad(capability_cell(text_or(row, "capability", "?")), 24) + "  " + pad(state_of(row), 14) +
         "  " + age;
}

// Pieces may break anywhere, even between the two line feeds of a separator, so the bytes gather
// in `buffer_` and only blocks closed by a blank line are handled. What follows the last separator
// waits for the next call.
void EventPrinter::feed(std::string_view bytes) {
  buffer_.append(bytes);
  for (;;) {
    const auto sep = buffer_.find("\n\n");
    if (sep == std::string::npos) break;
    // Decoding waits for the complete block, so a multi-byte character split between two pieces is
    // joined before invalid bytes are replaced. The block is a copy, which the erase below does
    // not touch.
    const std::string block = agent::utf8_lossy(std::string_view(buffer_).substr(0, sep));
    buffer_.erase(0, sep + 2);
    handle(block);
  }
}

void EventPrinter::handle(std::string_view block) {
  std::string event;
  std::string data;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    const auto nl = block.find('\n', pos);
    std::string_view line =
        block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end marks the last line as done; the loop condition uses `<=`, so `size()`
    // itself would run once more.
    pos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event = std::string(agent::trim_unicode(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // Several data lines form one value joined by line feeds, so JSON spread over lines parses
      // as a whole.
      if (!data.empty()) data += '\n';
      data += rest;
    }
  }
  // Other kinds of line are ignored above, so a block made only of comments arrives here empty.
  if (event.empty() && data.empty()) return;
  // Ends the line of chunk text before the summary. It happens before parsing, so the line is
  // closed even when the result's data is malformed, and the flush keeps it ahead of "[done]" on
  // standard error.
  if (event == "result") {
    write_out("\n");
    std::fflush(stdout);
  }
  if (event != "chunk" && event != "progress" && event != "error" && event != "result") return;
  // Parses without exceptions; an event with malformed data is dropped and the stream goes on.
  json v = json::parse(data, nullptr, false);
  if (v.is_discarded()) return;
  if (event == "chunk") {
    if (v.is_object() && v.contains("text") && v["text"].is_string()) {
      // Task output is the peer's text: neutralised before it reaches a terminal.
      write_out(terminal_text::for_stream(stdout, v["text"].get<std::string>()));
      std::fflush(stdout);
    }
  } else if (event == "progress") {
    write_err("[progress] " + terminal_text::for_stream(stderr, text_or(v, "stage", "?")) + "\n");
  } else if (event == "error") {
    write_err("[error] " + terminal_text::for_stream(stderr, text_or(v, "message", "")) + "\n");
  } else {
    std::uint64_t latency = 0;
    if (v.is_object() && v.contains("latencyMs")) {
      const json& l = v["latencyMs"];
      // A missing, negative or fractional latency stays 0.
      if (l.is_number_unsigned()) latency = l.get<std::uint64_t>();
    }
    write_err("[done] " + terminal_text::for_stream(stderr, text_or(v, "summary", "")) + " (" +
              std::to_string(latency) + "ms)\n");
  }
}

asio::awaitable<Result<void>> run(zelk::cmds::Task args) {
  std::string base = args.api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto made = http::Client::create({.timeout = std::chrono::seconds(30)});
  if (!made) co_return made.error();
  Ctx c{*made, base};
  // The event stream lives as long as the task does: no time limit on it.
  Ctx streaming{http::Client(), base};
  // The lambda is an ordinary function that only creates the chosen coroutine; the body starts at
  // the `co_await` below. The subcommands hold references to `c`, `streaming` and `args`, which
  // stay valid because this frame lives until `op` has finished.
  asio::awaitable<Result<void>> op = [&]() -> asio::awaitable<Result<void>> {
    if (std::holds_alternative<zelk::cmds::TaskList>(args.command)) return list(c);
    if (auto* a = std::get_if<zelk::cmds::TaskGet>(&args.command)) return get(c, a->id);
    if (auto* a = std::get_if<zelk::cmds::TaskWait>(&args.command))
      return wait(c, a->id, a->timeout);
    if (auto* a = std::get_if<zelk::cmds::TaskCancel>(&args.command)) return cancel(c, a->id);
    if (auto* a = std::get_if<zelk::cmds::TaskLogs>(&args.command)) return follow(streaming, a->id);
    return follow(streaming, std::get<zelk::cmds::TaskWatch>(args.command).id);
  }();
  co_return co_await std::move(op);
}

}  // namespace zelk::cli::cmds::task
