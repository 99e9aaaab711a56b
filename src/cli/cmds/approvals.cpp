/*
 * Lists and answers pending approvals over HTTP, sets which caps need approval, and prints past
 * decisions from a local log. The run function turns the parsed command into one coroutine and
 * awaits it; history is the exception, as it reads a file and sends no request. Reads go through
 * get_json and changes through post_admin, which adds the admin token. Both turn a status outside
 * 200 to 299 into an error, so a success line appears after the server has accepted the change.
 * Members of a reply are checked for presence and type before use.
 */
#include "cli/cmds/approvals.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/admin_auth.h"
#include "cli/cmds/approvals_args.h"
#include "cli/cmds/auth/token_parse.h"
#include "core/datetime.h"
#include "http/client.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::approvals {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes by length, so the text is never taken as a format string, and flushes so that it shows at
// once even when stdout is a pipe.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string status_reason(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// A new client is made for each request, with a limit of 8 seconds so that a daemon that does not
// answer cannot hang the command.
Result<http::Client> client_8s() {
  return http::Client::create({.timeout = std::chrono::seconds(8)});
}

// Gives the fallback when the value is not an object, the key is missing or the member is not a
// string. This lets the printing code take odd entries without an exception from the JSON library.
std::string text_member(const json& v, const char* key, std::string fallback) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// 6 bytes, "…", 4 bytes for a text longer than 16 bytes.
std::string short_from(const std::string& from) {
  // A text of 17 letters, abcdefghijklmnopq, becomes abcdef…nopq; one of 16 bytes is returned
  // whole.
  if (from.size() <= 16) return from;
  return from.substr(0, 6) + "…" + from.substr(from.size() - 4);
}

// The first 120 characters.
std::string first_120(const std::string& s) {
  // Steps over up to 120 code points and cuts where the unread rest begins, so a multi-byte
  // character is not split as it could be by a cut at a byte count.
  std::string_view rest = s;
  std::size_t n = 0;
  while (!rest.empty() && n < 120) {
    agent::next_code_point(rest);
    ++n;
  }
  return s.substr(0, s.size() - rest.size());
}

// Shared by the commands that change something. The parameters are taken by value because the
// coroutine outlives the caller's temporaries while it is suspended. The context is added to a
// send failure unless plain_send_error is set; HTTP status errors carry the status and reply body
// instead.
asio::awaitable<Result<void>> post_admin(std::string url, std::optional<json> body,
                                         std::string context, bool plain_send_error,
                                         bool approval_secret = false) {
  auto made = client_8s();
  if (!made) co_return made.error();
  // Without a body the request goes out empty and with no Content-Type, as for accept and reject.
  http::Request req = http::client_request("POST", url, {}, body ? body->dump() : std::string());
  if (body) req.headers.set("Content-Type", "application/json");
  req = admin_auth::with_admin_token(std::move(req));
  // The decide route of the approval API also wants the owner's X-Zelk-Auth secret.
  if (approval_secret)
    cmds::auth::token_parse::attach_secret(
        req.headers, cmds::auth::token_parse::resolve_auth_token(std::nullopt), url);
  auto sending = made->send(std::move(req));
  Result<http::Response> res = co_await std::move(sending);
  if (!res) {
    if (plain_send_error) co_return std::move(res).error();
    co_return std::move(res).error().context(context);
  }
  if (res->status < 200 || res->status >= 300)
    co_return Error("HTTP " + status_reason(res->status) + ": " + res->body);
  co_return ok();
}

asio::awaitable<Result<void>> list(std::string base) {
  auto getting = get_json(base + "/approvals");
  Result<json> reply = co_await std::move(getting);
  if (!reply) co_return std::move(reply).error();
  // The clock is read after the reply has arrived, so the ages shown include the time the request
  // took.
  const auto now = unix_millis(now_utc());
  out(list_text(*reply, now));
  co_return ok();
}

asio::awaitable<Result<void>> policy(std::string base) {
  auto getting = get_json(base + "/approvals/policy");
  Result<json> reply = co_await std::move(getting);
  if (!reply) co_return std::move(reply).error();
  // Collects the string elements of requiresApproval and passes over elements of other types.
  std::vector<std::string> caps;
  if (reply->is_object() && reply->contains("requiresApproval") &&
      (*reply)["requiresApproval"].is_array())
    for (const json& c : (*reply)["requiresApproval"])
      if (c.is_string()) caps.push_back(c.get<std::string>());
  if (caps.empty()) {
    out("(no cap is gated; remote calls go through directly)\n"
        "  gate one: zelk approvals gate <cap-id>\n");
    co_return ok();
  }
  std::string text = "Caps with approval gate enabled:\n";
  for (const auto& c : caps) text += "  " + c + "\n";
  out(text);
  co_return ok();
}

asio::awaitable<Result<void>> gate(std::string base, std::string cap, bool off) {
  // The command line says off while the API wants the positive form, so the flag is inverted once
  // here and used for both the request and the message.
  const bool required = !off;
  json body = {{"cap", cap}, {"required", required}};
  auto posting = post_admin(base + "/approvals/policy", std::move(body), "", true);
  Result<void> done = co_await std::move(posting);
  if (!done) co_return done;
  out("✓ " + cap + " → requires_approval=" + (required ? "true" : "false") + "\n");
  co_return ok();
}

// Has two forms. With a cap, the target is a peer id and both go straight into the request.
// Without one, the target is a number, and the pending chain approvals are fetched first to turn
// it into the peer and cap of that alternate.
asio::awaitable<Result<void>> pick(std::string base, std::string id, std::string target,
                                   std::optional<std::string> cap) {
  std::string peer_id;
  std::string cap_id;
  if (cap) {
    peer_id = target;
    cap_id = *cap;
  } else {
    auto index = parse_index(target);
    if (!index)
      co_return std::move(index).error().context(
          "pick target must be either an alternate index `1` or `<peer-id> <cap-id>`");
    auto getting = get_json(base + "/approvals/chain");
    Result<json> reply = co_await std::move(getting);
    if (!reply) co_return std::move(reply).error();
    // Points into the reply, which must stay alive and unchanged until both ids have been copied
    // out below.
    const json* found = nullptr;
    if (reply->is_object() && reply->contains("pending") && (*reply)["pending"].is_array())
      for (const json& p : (*reply)["pending"])
        if (p.is_object() && p.contains("id") && p["id"].is_string() && p["id"] == id) {
          found = &p;
          break;
        }
    if (!found) co_return Error("no pending chain approval id=" + id);
    // An approval without a list of alternates gives the same error as an empty list: out of
    // range, have 0.
    if (!found->contains("alternates") || !(*found)["alternates"].is_array())
      co_return alternate_out_of_range(target, 0);
    const json& alts = (*found)["alternates"];
    // Users count from 1, the array from 0: 1 gives position 0 and 3 gives position 2, which fails
    // if there are two alternates. The case for 0 selects the first one and also keeps the
    // unsigned subtraction from wrapping round.
    const std::uint64_t pos = *index == 0 ? 0 : *index - 1;
    if (pos >= alts.size()) co_return alternate_out_of_range(target, alts.size());
    const json& alt = alts[pos];
    if (!alt.is_object() || !alt.contains("peerId") || !alt["peerId"].is_string())
      co_return Error("alternate missing peerId");
    if (!alt.contains("capId") || !alt["capId"].is_string())
      co_return Error("alternate missing capId");
    peer_id = alt["peerId"].get<std::string>();
    cap_id = alt["capId"].get<std::string>();
  }
  std::optional<json> body = json{{"peerId", peer_id}, {"capId", cap_id}};
  auto deciding = post_chain_decision(base, id, "pick", std::move(body));
  co_return co_await std::move(deciding);
}

}  // namespace

// Reads a whole unsigned 64-bit number. One leading plus is removed by hand because from_chars
// does not accept it; a minus, a second plus or trailing text such as 12x is an invalid digit, and
// 18446744073709551616 is too large.
Result<std::uint64_t> parse_index(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("cannot parse integer from empty string");
  std::uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec == std::errc::result_out_of_range)
    return Error("number too large to fit in target type");
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return Error("invalid digit found in string");
  return n;
}

// Takes the index as the user typed it, so the message shows their own number and not the
// zero-based position.
Error alternate_out_of_range(std::string_view index, std::size_t count) {
  return Error("alternate index " + std::string(index) + " out of range (have " +
               std::to_string(count) + ")");
}

// Takes the current time as an argument and does no input or output, so the same reply and time
// always give the same text.
std::string list_text(const json& reply, std::int64_t now_ms) {
  if (!reply.is_object() || !reply.contains("pending") || !reply["pending"].is_array() ||
      reply["pending"].empty())
    return "(nothing pending)\n";
  std::string text;
  for (const json& p : reply["pending"]) {
    std::int64_t received = 0;
    if (p.is_object() && p.contains("receivedAt") && p["receivedAt"].is_number_integer()) {
      const json& r = p["receivedAt"];
      // Non-negative numbers are parsed as unsigned, and one above INT64_MAX would turn negative
      // when read as signed. Such a value is passed over and the time stays 0, as it does for a
      // missing one.
      if (!r.is_number_unsigned() ||
          r.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        received = r.get<std::int64_t>();
    }
    // The age is in whole seconds, rounded toward zero: a request received at 3000 ms and listed
    // at 10500 ms shows 7s ago.
    text += "  " + text_member(p, "id", "?") + "  cap=" + text_member(p, "capability", "?") +
            "  from=" + short_from(text_member(p, "from", "?")) + "  " +
            std::to_string((now_ms - received) / 1000) + "s ago\n";
    text += "    " + first_120(text_member(p, "summary", "")) + "\n";
  }
  text += "\nApprove: zelk approvals approve <id>   Deny: zelk approvals deny <id>\n";
  return text;
}

// Unlike post_admin, this sends no admin token. A send failure is reported with the URL, and a
// status outside 200 to 299 with the reply body.
asio::awaitable<Result<json>> get_json(std::string url) {
  auto made = client_8s();
  if (!made) co_return made.error();
  auto getting = made->get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status < 200 || res->status >= 300)
    co_return Error("HTTP " + status_reason(res->status) + ": " + res->body);
  // The parser reports bad JSON by throwing; catching it here keeps to the rule that callers get
  // failures as a Result.
  try {
    co_return json::parse(res->body);
  } catch (const json::parse_error& e) {
    co_return Error(std::string("error decoding response body: ") + e.what());
  }
}

// The action serves both as the last part of the URL and as the word printed on success. Pick
// sends a body with the chosen peer and cap; accept and reject send none.
asio::awaitable<Result<void>> post_chain_decision(std::string base, std::string id,
                                                  std::string action, std::optional<json> body) {
  const std::string url = base + "/approvals/chain/" + id + "/" + action;
  auto posting = post_admin(url, std::move(body), "POST " + url, false);
  Result<void> done = co_await std::move(posting);
  if (!done) co_return done;
  out("   ✓ " + action + " " + id + "\n");
  co_return ok();
}

asio::awaitable<Result<void>> approve_or_deny(std::string base, std::string id, bool approve) {
  const std::string url = base + "/approvals/" + id + "/decide";
  json body = {{"decision", approve ? "allow" : "deny"}};
  // The last argument asks post_admin to attach the extra secret that the decide route needs; the
  // chain and policy requests leave it off.
  auto posting = post_admin(url, std::move(body), "POST " + url, false, true);
  Result<void> done = co_await std::move(posting);
  if (!done) co_return done;
  out(std::string("✓ ") + (approve ? "approved" : "denied") + " " + id + "\n");
  co_return ok();
}

// Filters the log in file order, keeps the last matches and prints them newest line first. The
// limit counts entries that passed the session filter, not lines of the file.
Result<void> history(std::size_t limit, const std::optional<std::string>& session, bool as_json) {
  const fs::path path = identity::zelk_dir() / "logs" / "reverse-tool-decisions.jsonl";
  std::error_code ec;
  (void)fs::status(path, ec);
  // A missing log is a normal result: JSON output is still a valid empty array, and the text form
  // names the path it looked for.
  if (ec || !fs::exists(path, ec)) {
    out(as_json ? "[]\n" : "(no reverse-tool approval history; expected " + path.string() + ")\n");
    return ok();
  }
  std::ifstream in(path);
  if (!in) return Error("cannot open").context("open " + path.string());
  std::vector<json> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (agent::trim_unicode(line).empty()) continue;
    json v = json::parse(line, nullptr, false);
    // A line that is not valid JSON is skipped, so one damaged or half-written record does not
    // hide the others.
    if (v.is_discarded()) continue;
    if (session && !(v.is_object() && v.contains("session_id") && v["session_id"].is_string() &&
                     v["session_id"] == *session))
      continue;
    kept.push_back(std::move(v));
  }
  if (in.bad()) return Error("read " + path.string() + " failed");
  // A limit of 0 is treated as 1. With five matches and a limit of 2, the next line erases the
  // first three, and the reversal then puts the fifth before the fourth.
  const std::size_t n = limit == 0 ? 1 : limit;
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  std::reverse(kept.begin(), kept.end());
  // Comes before the check for no matches, so that JSON output is [] in that case and not a
  // sentence.
  if (as_json) {
    out(json(kept).dump(2) + "\n");
    return ok();
  }
  if (kept.empty()) {
    out("(no reverse-tool approval history matched)\n");
    return ok();
  }
  // Pads with spaces to a minimum width in bytes and never cuts, so a longer value pushes its row
  // to the right.
  auto padr = [](std::string s, std::size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
  };
  std::string text = "Reverse tool approval history:\n";
  for (const json& v : kept) {
    std::string ts = "?";
    if (v.is_object() && v.contains("tsMs") && v["tsMs"].is_number_integer())
      ts = format_rfc3339(from_unix_millis(v["tsMs"].get<std::int64_t>()), true);
    text += "  " + ts + "  " + padr(text_member(v, "decision", "?"), 7) +
            "  policy=" + padr(text_member(v, "policy", "?"), 12) +
            " tool=" + padr(text_member(v, "tool", "?"), 12) +
            " cap=" + text_member(v, "capability", "?") +
            " session=" + text_member(v, "session_id", "none") +
            " peer=" + text_member(v, "caller_peer", "?") + "\n";
    std::string affected = text_member(v, "affected", "");
    // The argument summary stands in when affected is missing or not a string. An affected that is
    // present but empty is kept, and the line is then left out.
    if (!(v.is_object() && v.contains("affected") && v["affected"].is_string()))
      affected = text_member(v, "args_summary", "");
    if (!affected.empty()) text += "    affected: " + affected + "\n";
    const std::string error = text_member(v, "error", "");
    if (!error.empty())
      text += "    error: " + text_member(v, "errorCode", "unknown") + ": " + error + "\n";
  }
  out(text);
  return ok();
}

// The arguments are taken by value and live in the coroutine's frame, so the pointers into the
// variant stay valid across the await.
asio::awaitable<Result<void>> run(zelk::cmds::Approvals args) {
  using namespace zelk::cmds;
  auto& c = args.command;
  if (auto* a = std::get_if<ApprovalsHistory>(&c)) co_return history(a->limit, a->session, a->json);
  // Each operation is built in a statement of its own before it is awaited.
  asio::awaitable<Result<void>> op = [&]() -> asio::awaitable<Result<void>> {
    if (auto* a = std::get_if<ApprovalsList>(&c)) return list(a->api);
    if (auto* a = std::get_if<ApprovalsApprove>(&c)) return approve_or_deny(a->api, a->id, true);
    if (auto* a = std::get_if<ApprovalsDeny>(&c)) return approve_or_deny(a->api, a->id, false);
    if (auto* a = std::get_if<ApprovalsPolicy>(&c)) return policy(a->api);
    if (auto* a = std::get_if<ApprovalsGate>(&c)) return gate(a->api, a->cap, a->off);
    // The command holds the negative flag, while watch is given its opposite.
    if (auto* a = std::get_if<ApprovalsWatch>(&c)) return watch(a->api, !a->no_prompt);
    if (auto* a = std::get_if<ApprovalsAccept>(&c))
      return post_chain_decision(a->api, a->id, "accept", std::nullopt);
    if (auto* a = std::get_if<ApprovalsReject>(&c))
      return post_chain_decision(a->api, a->id, "reject", std::nullopt);
    // Whatever is left must be a pick. A new command type without a branch above would reach this
    // line and throw bad_variant_access at run time, as the compiler does not check this chain.
    auto& a = std::get<ApprovalsPick>(c);
    return pick(a.api, a.id, a.target, a.cap);
  }();
  co_return co_await std::move(op);
}

}  // namespace zelk::cli::cmds::approvals
