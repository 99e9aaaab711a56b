/*
 * Shows the daemon's tasks in the terminal, either one task's events as they arrive or a table of
 * tasks redrawn every two seconds. `run` picks the mode by whether an id was given. In stream
 * mode, pieces of the response go through the SSE parser, and each finished event becomes one
 * output entry; in poll mode, each body becomes a whole table. The formatting functions take the
 * clock as an argument and do no I/O, while the two mode coroutines do the requests and the
 * printing. Text received from the daemon passes through `terminal_text::for_stream` before it
 * reaches stdout.
 */
#include "cli/cmds/watch.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/auth/list.h"
#include "cli/terminal_text.h"
#include "core/encoding.h"
#include "http/client.h"
#include "http/sse_reader.h"

namespace zelk::cli::cmds::watch {

namespace {

using nlohmann::json;

// Tasks past this many rows are left out of the table.
constexpr std::size_t kWatchRows = 40;
constexpr auto kPollEvery = std::chrono::seconds(2);
// The limit for one poll request; stream mode sets none.
constexpr auto kPollLimit = std::chrono::seconds(10);

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// A wrong type is treated like a missing member, so an odd event still prints with a placeholder.
std::string text_member(const json& data, const char* name, std::string_view fallback) {
  if (data.is_object())
    if (auto it = data.find(name); it != data.end() && it->is_string())
      return it->get<std::string>();
  return std::string(fallback);
}

// A whole number from 0 to 2^64-1, else the fallback.
std::uint64_t count_member(const json& data, const char* name) {
  if (!data.is_object()) return 0;
  auto it = data.find(name);
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Reached by numbers held as signed. Negative ones fall through to 0, as do fractions such as
  // 1.5.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

std::string clock_now() {
  const std::time_t t = std::time(nullptr);
  std::tm parts{};
  // The time shown is UTC, not local time.
  gmtime_r(&t, &parts);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &parts);
  return buf;
}

std::string without_trailing_slashes(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Characters (UTF-8 sequences) in a text.
std::size_t char_count(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long,
  // counts as one.
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Stops at the first byte of character n+1, not right after the start of character n, so a
// multi-byte character is not cut apart. For "aéb" and n = 2 the result is "aé", three bytes.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

// Pads by characters rather than bytes, which keeps columns aligned for accented text. A value
// that is too long is not cut and pushes the rest of its row to the right.
std::string cell(std::string_view value, std::size_t width) {
  std::string s(value);
  if (const std::size_t n = char_count(s); n < width) s.append(width - n, ' ');
  return s;
}

std::string age_cell(const json& task, const char* name, DateTime now) {
  if (!task.is_object()) return "-";
  auto it = task.find(name);
  if (it == task.end() || !it->is_string()) return "-";
  auto then = parse_rfc3339(it->get<std::string>());
  if (!then) return "-";
  return format_age(now, *then);
}

// Prints one task's events until the daemon closes the stream, which counts as success. The
// strings are taken by value because the coroutine outlives the expression that created it and
// needs its own copies.
boost::asio::awaitable<Result<void>> stream_mode(std::string base, std::string id) {
  // Encoding the id keeps a slash or question mark in it from changing the request path.
  const std::string url = base + "/task/" + percent_encode(id) + "/stream";
  write_out(stderr, "[watch] streaming " + url + "\n");
  const http::Client client;  // no time limit: the stream lasts as long as the task
  http::Headers headers;
  headers.set("Accept", "text/event-stream");
  auto opening = client.open(http::client_request("GET", url, std::move(headers)));
  Result<http::Response> res = co_await std::move(opening);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status < 200 || res->status > 299)
    co_return Error(auth::status_with_reason(res->status) + ": daemon /task/:id/stream failed");

  http::SseParser parser;
  // One piece may complete several events or none, so the parser is drained after each feed. The
  // flush shows events at once even when stdout is a pipe and would otherwise be buffered.
  auto print_ready = [&parser] {
    while (auto event = parser.next()) {
      const std::string data = event_data(event->data);
      const std::string name(trim_blanks(event->event));
      if (auto line = event_line(name, data, clock_now()))
        write_out(stdout, terminal_text::for_stream(stdout, *line));
    }
    std::fflush(stdout);
  };
  if (!res->stream) {  // a body read whole
    parser.feed(agent::utf8_lossy(res->body));
    print_ready();
    co_return Result<void>{};
  }
  for (;;) {
    auto reading = res->stream->next();
    Result<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece) co_return std::move(piece).error();
    if (!*piece) break;  // the daemon ended the stream; an unfinished event is dropped
    parser.feed(agent::utf8_lossy(**piece));
    print_ready();
  }
  co_return Result<void>{};
}

// Returns only when the client cannot be built. Failed requests and bad bodies are reported on
// stderr and the loop goes on, so the watch survives a daemon restart.
boost::asio::awaitable<Result<void>> poll_mode(std::string base) {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollLimit);
  auto made = http::Client::create(options);
  if (!made) co_return std::move(made).error();
  const http::Client client = std::move(*made);
  const std::string url = base + "/tasks";
  write_out(stderr, "[watch] polling " + url + " every 2s (Ctrl-C to exit)\n");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto getting = client.get(url);
    Result<http::Response> res = co_await std::move(getting);
    if (!res) {
      write_out(stderr, "[watch] daemon /tasks fetch failed: " + res.error().message() + "\n");
    } else if (auto table = table_text(res->body, now_utc(), stdout); !table) {
      write_out(stderr, "[watch] parse json failed: " + table.error().message() + "\n");
    } else {
      // The escape codes clear the screen and move the cursor to the top left. They are sent only
      // together with a finished table, so a failed round does not wipe the last good one.
      write_out(stdout, "\x1b[2J\x1b[H" + *table);
      std::fflush(stdout);
    }
    // The wait starts after the reply has been handled, so rounds are two seconds plus the request
    // time apart and requests never overlap.
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Gives the largest whole unit and drops the rest: 59 is "59s", 90 is "1m", 3599 is "59m" and 3600
// is "1h". There is no unit above hours, so two days read "48h". A time in the future, as from
// clocks that differ, counts as 0.
std::string format_age(DateTime now, DateTime then) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (secs < 0) secs = 0;
  if (secs > 3599) return std::to_string(secs / 3600) + "h";
  if (secs > 59) return std::to_string(secs / 60) + "m";
  return std::to_string(secs) + "s";
}

std::string event_data(std::string_view joined) {
  std::string data;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = joined.find('\n', start);
    const std::string_view line =
        trim_blanks(joined.substr(start, end == std::string_view::npos ? end : end - start));
    // The separator is added only once there is text, so leading blank lines vanish while inner
    // ones stay: "\n a \n\nb" becomes "a\n\nb".
    if (!data.empty()) data += '\n';
    data.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return data;
}

// Empty data gives no line at all. Data that is not JSON, or an event name not known here, is not
// an error: the last branch prints the name and the data as they came.
std::optional<std::string> event_line(std::string_view name, std::string_view data,
                                      std::string_view clock) {
  if (data.empty()) return std::nullopt;
  const std::string time(clock);
  const json value = json::parse(data, nullptr, false);
  const bool parsed = !value.is_discarded();
  std::string line;
  if (parsed && name == "chunk") {
    // Line breaks at the end of the chunk are removed because one is added to every line at the
    // end.
    std::string text = text_member(value, "text", "");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    line = "[" + time + "] chunk  " + text;
  } else if (parsed && name == "progress") {
    line = "[" + time + "] progr  " + text_member(value, "stage", "?");
  } else if (parsed && name == "heartbeat") {
    // Whole seconds, rounded down: 2999 ms shows as 2s.
    line = "[" + time + "] beat   phase=" + text_member(value, "phase", "?") +
           " idle=" + std::to_string(count_member(value, "idleForMs") / 1000) + "s";
  } else if (parsed && name == "phase-change") {
    line = "[" + time + "] phase  " + text_member(value, "from", "?") + " → " +
           text_member(value, "to", "?");
    const std::string reason = text_member(value, "reason", "");
    if (!reason.empty()) line += "  (" + reason + ")";
  } else if (parsed && name == "result") {
    line = "[" + time + "] DONE   " + text_member(value, "summary", "done") + "  (" +
           std::to_string(count_member(value, "latencyMs")) + "ms)";
  } else if (parsed && name == "error") {
    line = "[" + time + "] FAIL   [" + std::to_string(count_member(value, "code")) + "] " +
           text_member(value, "message", "error");
  } else {
    line = "[" + time + "] " + std::string(name) + "  " + std::string(data);
  }
  return line + "\n";
}

// Only a body that is not a JSON array fails as a whole. An element that is not an object still
// gets a row, made of the placeholders set below.
Result<std::string> table_text(std::string_view body, DateTime now, std::FILE* stream) {
  json tasks;
  try {
    tasks = json::parse(body);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!tasks.is_array())
    return Error(std::string("expected a JSON array, got ") + tasks.type_name());
  auto peer_text = [stream](std::string text) { return terminal_text::for_stream(stream, text); };
  std::string out = cell("TASK", 10) + " " + cell("CAP", 20) + " " + cell("PHASE", 18) + " " +
                    cell("STATUS", 10) + " " + cell("AGE", 8) + " " + cell("IDLE", 10) + "\n";
  std::size_t shown = 0;
  for (const json& task : tasks) {
    // The count is compared before it is raised, so the loop ends on the forty-first task, after
    // forty rows.
    if (shown++ == kWatchRows) break;
    std::string id = "?", cap = "?", phase = "-", state = "?";
    if (task.is_object()) {
      // Cleaning comes before cutting, so the limit of 8 characters applies to the text that is
      // shown. The id then fits its column of 10; phase and state are not cut.
      if (auto it = task.find("id"); it != task.end() && it->is_string())
        id = first_chars(peer_text(it->get<std::string>()), 8);
      if (auto it = task.find("capability"); it != task.end() && it->is_string())
        cap = first_chars(peer_text(it->get<std::string>()), 18);
      if (auto it = task.find("phase"); it != task.end() && it->is_string())
        phase = peer_text(it->get<std::string>());
      if (auto it = task.find("status"); it != task.end() && it->is_object())
        if (auto st = it->find("state"); st != it->end() && st->is_string())
          state = peer_text(st->get<std::string>());
    }
    out += cell(id, 10) + " " + cell(cap, 20) + " " + cell(phase, 18) + " " + cell(state, 10) +
           " " + cell(age_cell(task, "createdAt", now), 8) + " " +
           cell(age_cell(task, "lastActivityAt", now), 10) + "\n";
  }
  return out;
}

// The address and id are moved into the chosen coroutine, which then owns them for as long as it
// runs.
boost::asio::awaitable<Result<void>> run(std::string api, std::optional<std::string> id) {
  std::string base = without_trailing_slashes(std::move(api));
  if (id) {
    auto streaming = stream_mode(std::move(base), std::move(*id));
    co_return co_await std::move(streaming);
  }
  auto polling = poll_mode(std::move(base));
  co_return co_await std::move(polling);
}

}  // namespace zelk::cli::cmds::watch
