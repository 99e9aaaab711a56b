/*
 * Sends one prompt to several participants through the daemon and prints their answers. run parses
 * the invites, asks the daemon for its own peer id if one of them is `self`, posts the request,
 * decodes the reply and hands it to render_json or render_replies. The invites are parsed before
 * the first request, so a malformed one costs no network call. A participant's failure travels
 * inside its reply as an error text and does not fail the command; transport, status and decoding
 * failures do.
 */
#include "cli/cmds/roundtable.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/api/chat.h"
#include "cli/terminal_text.h"
#include "http/client.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::roundtable {

using codec::field;

// error is the one field that may be missing from a reply; it then decodes as no error.
ZELK_DEFINE_STRUCT(Reply, "Reply", field("peerId", &Reply::peer_id), field("capId", &Reply::cap_id),
                   field("round", &Reply::round), field("text", &Reply::text),
                   field("latencyMs", &Reply::latency_ms),
                   field("error", &Reply::error).or_default());

ZELK_DEFINE_STRUCT(Resp, "Resp", field("replies", &Resp::replies), field("rounds", &Resp::rounds));

Result<Resp> read_invoke_reply(std::string_view body) {
  return codec::from_json<Resp>(body);
}

}  // namespace zelk::cli::cmds::roundtable

// --- The command ---------------------------------------------------------------------------

namespace zelk::cli::cmds::roundtable {

namespace {

// Stands in for the daemon's peer id between parse_invite and run, which swaps it for the id that
// /info reports before it builds the request.
constexpr std::string_view kSelf = "__SELF__";

std::string trim_blank(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string status_error(std::string_view method, const std::string& url, int status) {
  std::string_view reason = http::reason_phrase(status);
  return std::string(method) + " " + url + ": HTTP status " + std::to_string(status) +
         (reason.empty() ? "" : " " + std::string(reason));
}

}  // namespace

Result<Invite> parse_invite(std::string_view text) {
  // The last slash is the separator because a multiaddr has slashes of its own: "/a/b/codex" gives
  // peer "/a/b" and cap "codex", and the leading slash is what marks the peer as an address rather
  // than an id.
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return Error("invite `" + std::string(text) + "` missing `/capId` suffix (e.g. `self/codex`)");
  Invite out;
  out.cap_id = trim_blank(text.substr(slash + 1));
  if (out.cap_id.empty())
    return Error("invite `" + std::string(text) + "` has empty capId after `/`");
  const std::string peer(text.substr(0, slash));
  if (peer == "self")
    out.peer_id = std::string(kSelf);
  else if (peer.starts_with("/"))
    out.peer = peer;
  else
    out.peer_id = peer;
  return out;
}

std::string render_replies(const Resp& resp, bool terminal) {
  std::string out;
  // Starts at 0 so that round 1 gets a header too. Just the previous reply's round is compared, so
  // grouping relies on replies coming in round order: rounds 1, 2, 1 would print three headers.
  std::uint32_t previous = 0;
  for (const Reply& r : resp.replies) {
    if (r.round != previous) {
      out += "\n── round " + std::to_string(r.round) + "/" + std::to_string(resp.rounds) + " ──\n";
      previous = r.round;
    }
    // Long ids are cut to their first 16 bytes for display; render_json keeps them whole.
    std::string peer = r.peer_id.size() > 16 ? r.peer_id.substr(0, 16) + "…" : r.peer_id;
    std::string line = "[" + r.cap_id + "@" + peer + "]";
    if (r.error)
      line += "  ✗ " + *r.error + "  (" + std::to_string(r.latency_ms) + "ms)\n";
    else
      line += "  (" + std::to_string(r.latency_ms) + "ms)\n" + r.text + "\n";
    out += terminal ? terminal_text::strip_controls(line) : line;
  }
  return out;
}

std::string render_json(const Resp& resp) {
  nlohmann::json replies = nlohmann::json::array();
  for (const Reply& r : resp.replies)
    replies.push_back({{"capId", r.cap_id},
                       {"error", r.error ? nlohmann::json(*r.error) : nlohmann::json()},
                       {"latencyMs", r.latency_ms},
                       {"peerId", r.peer_id},
                       {"round", r.round},
                       {"text", r.text}});
  nlohmann::json out = {{"replies", std::move(replies)}, {"rounds", resp.rounds}};
  return codec::to_json_pretty(out);
}

Result<void> run(::zelk::cmds::Roundtable& args) {
  auto& a = std::get<::zelk::cmds::RoundtableInvoke>(args.command);
  std::vector<Invite> invites;
  for (const std::string& text : a.invite) {
    auto invite = parse_invite(text);
    if (!invite) return std::move(invite).error();
    invites.push_back(std::move(*invite));
  }
  // The client must not give up before the daemon does: each round may use its full timeout, and
  // 30 seconds of slack are added, so 3 rounds of 120 seconds give 390. The cast makes the product
  // 64 bits wide before it is computed.
  const std::uint64_t limit_secs = static_cast<std::uint64_t>(a.rounds) * a.timeout_secs + 30;
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(std::chrono::seconds(limit_secs));
  auto made = http::Client::create(options);
  if (!made) return std::move(made).error();
  // Trailing slashes go so that adding "/info" does not give a double slash.
  std::string_view base_view = a.api;
  while (!base_view.empty() && base_view.back() == '/') base_view.remove_suffix(1);
  const std::string base(base_view);

  bool wants_self = false;
  for (const Invite& i : invites) wants_self = wants_self || (i.peer_id && *i.peer_id == kSelf);
  if (wants_self) {
    const std::string url = base + "/info";
    auto answer = made->get_blocking(url);
    if (!answer) return std::move(answer).error().context("GET " + url);
    if (answer->status >= 400 && answer->status <= 599)
      return Error(status_error("GET", url, answer->status));
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the same error as a missing peerId.
    const auto info = nlohmann::json::parse(answer->body, nullptr, false);
    auto id = info.is_object() ? info.find("peerId") : info.end();
    if (!info.is_object() || id == info.end() || !id->is_string())
      return Error("daemon /info missing peerId");
    for (Invite& i : invites)
      if (i.peer_id && *i.peer_id == kSelf) i.peer_id = id->get<std::string>();
  }

  api::chat::ChatInvokeReq req;
  for (const Invite& i : invites) req.participants.push_back({i.peer, i.peer_id, i.cap_id});
  req.input = {{"message", a.input}, {"prompt", a.input}};
  req.session_id = a.session;
  req.rounds = a.rounds;
  req.timeout_secs = a.timeout_secs;
  const std::string url = base + "/chat/invoke";
  http::Request request = http::client_request("POST", url, {}, codec::to_json(req));
  request.headers.set("Content-Type", "application/json");
  auto answer = made->send_blocking(std::move(request));
  if (!answer) return std::move(answer).error().context("POST " + url);
  if (answer->status >= 400 && answer->status <= 599)
    return Error(status_error("POST", url, answer->status));
  auto resp = read_invoke_reply(answer->body);
  if (!resp) return std::move(resp).error();
  const std::string text =
      a.json ? render_json(*resp) + "\n" : render_replies(*resp, ::isatty(STDOUT_FILENO) == 1);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

// A raw "|" would start a new cell and a line feed would end the table row, so "a|b" becomes
// "a\|b". The participants table of the room export relies on this too.
std::string escape_md_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '`')
      out += "\\`";
    else if (c == '|')
      out += "\\|";
    else if (c == '\n')
      out += ' ';
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace zelk::cli::cmds::roundtable
