// `zelk approvals watch`: the held forwarded calls as they come, answered one at a time.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/chain_approval.h"
#include "cli/cmds/approvals.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "http/client.h"

namespace zelk::cli::cmds::approvals {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Flushes on each call, because the `action> ` prompt ends without a newline and could otherwise
// sit in the buffer while the program waits for an answer.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void say_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

struct Frame {
  std::string event;
  std::string data;
};

}  // namespace detail

namespace {

using detail::Frame;

// Reads one server-sent event, given without its closing blank line. Lines other than `event:` and
// `data:` are passed over; a frame with no data line gives empty data, which the watch loop skips.
Frame parse_frame(std::string_view frame) {
  Frame f;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    const auto nl = frame.find('\n', pos);
    std::string_view line =
        frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop; plain size() would not, since the condition lets pos equal
    // the size.
    pos = nl == std::string_view::npos ? frame.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      f.event = std::string(agent::trim_unicode(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // Several data lines form one payload joined by newlines: `data: {` then `data: }` gives two
      // lines, `{` and `}`.
      if (!f.data.empty()) f.data += '\n';
      f.data += agent::trim_unicode(line.substr(5));
    }
  }
  return f;
}

std::string two_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

void show_pending(const chain_approval::PendingChainCall& p) {
  using chain_approval::short_peer;
  std::string text = "\n⛓  chain-call pending  id=" + p.id + "\n";
  text += "   " + p.src_agent + "  →  " + short_peer(p.dst_peer) + "/" + p.dst_cap + "\n";
  if (!p.input_preview.empty()) text += "   input: " + p.input_preview + "\n";
  if (!p.alternates.empty()) {
    text += "   alternates (" + std::to_string(p.alternates.size()) + "):\n";
    for (std::size_t i = 0; i < p.alternates.size(); ++i) {
      const auto& a = p.alternates[i];
      // Numbered from 1; answer() takes the same numbers and subtracts one, so the two must change
      // together.
      text += "     [" + std::to_string(i + 1) + "] " + short_peer(a.peer_id) + " / " + a.cap_id +
              "   (sim " + two_decimals(a.similarity) + ")  " + a.short_description + "\n";
    }
  }
  say(text);
}

// One answer to a held call; an error is shown and the watch goes on.
asio::awaitable<Result<void>> answer(const std::string& base,
                                     const chain_approval::PendingChainCall& p,
                                     const std::string& typed) {
  const std::string lower = agent::unicode_lower(typed);
  if (lower == "a" || lower == "accept") {
    auto deciding = post_chain_decision(base, p.id, "accept", std::nullopt);
    co_return co_await std::move(deciding);
  }
  if (lower == "r" || lower == "d" || lower == "reject" || lower == "deny") {
    auto deciding = post_chain_decision(base, p.id, "reject", std::nullopt);
    co_return co_await std::move(deciding);
  }
  // `pick 2` and `p 2` both leave `2`. A bare `p` has no space after it, as the caller trims the
  // line, and ends as an unknown action.
  std::string_view rest;
  if (lower.starts_with("pick "))
    rest = std::string_view(lower).substr(5);
  else if (lower.starts_with("p "))
    rest = std::string_view(lower).substr(2);
  else
    co_return Error("unknown action: " + typed + " (expected: a / r / p <n>)");
  const std::string index_text(agent::trim_unicode(rest));
  auto index = parse_index(index_text);
  if (!index) co_return std::move(index).error().context("expected: p <alternate-index>");
  // The list is shown from 1, so typing 2 gives position 1. Zero is handled apart because
  // subtracting from it would wrap round to a huge unsigned number; it lands on position 0, as 1
  // does. With no alternates even position 0 is out of range.
  const std::uint64_t pos = *index == 0 ? 0 : *index - 1;
  if (pos >= p.alternates.size()) co_return alternate_out_of_range(index_text, p.alternates.size());
  std::optional<json> body =
      json{{"peerId", p.alternates[pos].peer_id}, {"capId", p.alternates[pos].cap_id}};
  auto deciding = post_chain_decision(base, p.id, "pick", std::move(body));
  co_return co_await std::move(deciding);
}

}  // namespace

// Runs until the stream or standard input ends, or an error stops it. Text collects in `buffer`; a
// blank line closes a frame, which is cut off, parsed and handled before the next one, so held
// calls are answered strictly one at a time.
asio::awaitable<Result<void>> watch(std::string base, bool prompt) {
  http::Client client;
  const std::string url = base + "/approvals/watch";
  auto opening = client.open(http::client_request("GET", url));
  Result<http::Response> res = co_await std::move(opening);
  if (!res) co_return std::move(res).error().context("GET " + url + " (daemon up?)");
  if (res->status >= 400)
    co_return Error("HTTP status " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)) + " for url (" + url + ")");
  say("⏳ watching " + url + "  (Ctrl-C to stop)\n");
  if (prompt)
    say("   on each pending: type [a]ccept / [r]eject / [p <n>] pick alternate / [Enter] skip\n");

  // A reply without a stream has its whole body at hand, so the buffer starts full and is not
  // added to.
  std::string buffer = res->stream ? std::string() : agent::utf8_lossy(res->body);
  bool body_done = !res->stream;
  for (;;) {
    const auto sep = buffer.find("\n\n");
    if (sep == std::string::npos) {
      // Text left without a closing blank line is an unfinished frame and is dropped.
      if (body_done) co_return ok();
      auto reading = res->stream->next();
      auto piece = co_await std::move(reading);
      if (!piece) co_return std::move(piece).error();
      if (!*piece) co_return ok();
      buffer += agent::utf8_lossy(**piece);
      continue;
    }
    const Frame f = parse_frame(std::string_view(buffer).substr(0, sep));
    // Removes the frame and both newlines. `f` holds copies, so it stays valid after the text is
    // erased.
    buffer.erase(0, sep + 2);
    if (f.data.empty()) continue;
    if (f.event == "chain.resolved") {
      // Parses without exceptions: a bad payload gives a value that is not an object, so both
      // members print as `?` and the watch goes on.
      json v = json::parse(f.data, nullptr, false);
      auto member = [&](const char* k) {
        return v.is_object() && v.contains(k) && v[k].is_string() ? v[k].get<std::string>()
                                                                  : std::string("?");
      };
      say("   ✓ resolved " + member("id") + " → " + member("decision") + "\n");
      continue;
    }
    if (f.event != "chain.pending") continue;
    auto pending = codec::from_json<chain_approval::PendingChainCall>(f.data);
    if (!pending) {
      say_err("[watch] bad pending payload: " + pending.error().message() + "\n");
      continue;
    }
    show_pending(*pending);
    if (!prompt) continue;
    say("   action> ");
    std::string line;
    // Blocks until a line arrives, so frames sent meanwhile wait their turn. End of input ends the
    // watch without an error; a read failure is reported.
    if (!std::getline(zelk::cli::in_stream(), line)) {
      if (zelk::cli::in_stream().bad()) co_return Error("read standard input failed");
      co_return ok();
    }
    const std::string typed(agent::trim_unicode(line));
    if (typed.empty()) continue;
    auto answering = answer(base, *pending, typed);
    Result<void> answered = co_await std::move(answering);
    // The same call is not asked about again from here; another prompt for it needs a new frame.
    if (!answered) say_err("   ✗ " + answered.error().message() + "\n");
  }
}

}  // namespace zelk::cli::cmds::approvals
