// Requests to the daemon's local API shared by install and the agent commands, the register
// exchange, and the post-install check.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/admin_auth.h"
#include "cli/cmds/auth/token_parse.h"
#include "cli/cmds/install.h"
#include "core/process.h"
#include "http/client.h"

namespace zelk::cli::cmds::install {

using nlohmann::json;

namespace {

constexpr std::string_view kDaemonNotRunning =
    "daemon not running. Run `zelk serve` or just `zelk` (the REPL auto-starts the daemon).";

// A variable that is set but empty counts as missing.
bool env_present(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v && *v;
}

// The caps of a /capabilities answer: the array itself or its `capabilities` member.
json caps_of(const json& body) {
  // An answer of another shape gives an empty array, so advertised reports "not listed" instead of
  // an error.
  if (body.is_array()) return body;
  if (body.is_object()) {
    auto it = body.find("capabilities");
    if (it != body.end() && it->is_array()) return *it;
  }
  return json::array();
}

// Keeps three outcomes apart: listed, fetched but not listed, and could not be asked. The
// reference parameters must outlive the awaits; verify_install passes a local and a member of its
// own request, which do.
boost::asio::awaitable<Result<bool>> advertised(const std::string& base, const std::string& cap) {
  const std::string url = base + "/capabilities";
  auto sending = send("GET", url, std::nullopt, false, std::chrono::seconds(5));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299) co_return Error("HTTP " + status_text(res->status));
  // With the last argument false, bad JSON gives a discarded value instead of an exception.
  json body = json::parse(res->body, nullptr, false);
  if (body.is_discarded()) co_return Error("GET " + url + ": the answer is not JSON");
  // The contains test has to come first, because indexing a const JSON object with a missing key
  // is undefined.
  for (const auto& c : caps_of(body))
    if (c.is_object() && c.contains("id") && c["id"].is_string() && c["id"] == cap) co_return true;
  co_return false;
}

// The reply text of a smoke call, or the reason it failed.
Result<std::string> judge_smoke(const json& answer) {
  // The first string found wins, in the order summary, then result, then the top-level text and
  // output. Inside result the first key present ends the search, even if its value is not a
  // string. If no string turns up, the whole answer is returned as text.
  std::optional<std::string> text;
  auto take = [&](const json& v) {
    if (!text && v.is_string()) text = v.get<std::string>();
  };
  if (answer.is_object()) {
    if (answer.contains("summary")) take(answer["summary"]);
    if (answer.contains("result") && answer["result"].is_object()) {
      const json& r = answer["result"];
      for (const char* k : {"text", "output", "content"})
        if (r.contains(k)) {
          take(r[k]);
          break;
        }
    }
    if (answer.contains("text")) take(answer["text"]);
    if (answer.contains("output")) take(answer["output"]);
  }
  if (text) {
    // A blank reply counts as a failure: {"summary": " "} gives an error that quotes the answer.
    if (zelk::agent::trim_unicode(*text).empty())
      return Error("empty response body: " + answer.dump());
    return *text;
  }
  return answer.dump();
}

// Returns the milliseconds spent on the POST; the peer id is looked up before the clock starts.
boost::asio::awaitable<Result<long long>> smoke_call(const std::string& base,
                                                     const std::string& cap) {
  // The daemon's call route wants the node the cap lives on: this one.
  auto asking = own_peer_id(base);
  auto peer = co_await std::move(asking);
  if (!peer) co_return peer.error();
  json body{
      {"peerId", *peer},
      {"capability", cap},
      {"input", {{"message", "Reply with exactly: ok"}, {"prompt", "Reply with exactly: ok"}}},
      {"newSession", true},
      {"maxWaitSecs", 30}};
  const auto started = std::chrono::steady_clock::now();
  // The client waits 35 seconds, five more than the maxWaitSecs sent in the body, which leaves the
  // daemon time to report its own timeout.
  auto sending = send("POST", base + "/call", body.dump(), true, std::chrono::seconds(35));
  auto res = co_await std::move(sending);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299)
    co_return Error("HTTP " + status_text(res->status) + ": " + res->body);
  json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded()) co_return Error("POST " + base + "/call: the answer is not JSON");
  auto judged = judge_smoke(answer);
  if (!judged) co_return judged.error();
  co_return static_cast<long long>(ms);
}

}  // namespace

// The base is taken by value so that the coroutine owns its copy while suspended, whatever the
// caller does with its string.
boost::asio::awaitable<Result<std::string>> own_peer_id(std::string base) {
  const std::string url = trim_base(base) + "/info";
  auto sending = send("GET", url, std::nullopt, false, std::chrono::seconds(5));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299) co_return Error("HTTP " + status_text(res->status));
  json body = json::parse(res->body, nullptr, false);
  // A discarded parse result is not an object, so an answer that is not JSON ends here too.
  if (!body.is_object() || !body.contains("peerId") || !body["peerId"].is_string())
    co_return Error("GET " + url + ": no peerId in the answer");
  co_return body["peerId"].get<std::string>();
}

std::string trim_base(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) + " <unknown status code>"
                        : std::to_string(status) + " " + std::string(reason);
}

// An HTTP error status is still a successful result here; callers check for 200 to 299 themselves.
// The client is a local, so the request is awaited inside this coroutine, where the client still
// exists.
boost::asio::awaitable<Result<http::Response>> send(std::string method, std::string url,
                                                    std::optional<std::string> json_body,
                                                    bool admin, std::chrono::seconds timeout) {
  auto client = http::Client::create({.timeout = timeout});
  if (!client) co_return client.error();
  http::Headers headers;
  // The owner's token only travels to this machine or over TLS.
  if (admin && auth::token_parse::secret_may_travel(url))
    if (auto token = admin_auth::read_admin_token()) headers.set("X-Zelk-Admin-Token", *token);
  std::string body;
  if (json_body) {
    headers.set("Content-Type", "application/json");
    body = std::move(*json_body);
  }
  http::Request req =
      http::client_request(std::move(method), std::move(url), std::move(headers), std::move(body));
  auto sending = client->send(std::move(req));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<void>> register_cap(std::string api, std::string body_json) {
  const std::string url = trim_base(api) + "/capabilities/register";
  auto sending = send("POST", url, std::move(body_json), true, std::chrono::seconds(8));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (res->status >= 200 && res->status <= 299) co_return Result<void>();
  // A body that reports a refused connection gets the same hint as a 503. A failure of the request
  // itself has already returned its own error above.
  if (res->status == 503 || res->body.find("Connection refused") != std::string::npos)
    co_return Error(std::string(kDaemonNotRunning));
  co_return Error("HTTP " + status_text(res->status) + ": " + res->body);
}

// Reports and returns nothing: a missing key, an unreachable daemon or a failed smoke call becomes
// a printed line, so none of them can make the install fail.
boost::asio::awaitable<void> verify_install(VerifyRequest r) {
  if (r.no_verify) {
    std::printf("→ install verify skipped for `%s` (--no-verify)\n", r.cap_id.c_str());
    std::fflush(stdout);
    co_return;
  }
  std::printf("→ install verify `%s` (%s)\n", r.cap_id.c_str(), r.label.c_str());
  const auto keys = dedupe_trimmed(r.env_keys);
  bool missing = false;
  for (const auto& k : keys) {
    const bool ok = env_present(k);
    // Once set, missing stays set, and it later skips the smoke call.
    missing = missing || !ok;
    std::printf("    api key:  %s %s\n", k.c_str(), ok ? "ok" : "missing");
  }
  if (keys.empty()) std::printf("    api key:  no env var required or declared\n");
  if (r.models.empty()) {
    std::printf("    models:   not declared\n");
  } else {
    std::string shown;
    // Lists at most six names. With eight models the line ends in ", +2 more". The first entry is
    // taken as the default, so the order of the list matters.
    const std::size_t n = std::min<std::size_t>(r.models.size(), 6);
    for (std::size_t i = 0; i < n; ++i) shown += (i ? ", " : "") + r.models[i];
    if (r.models.size() > 6) shown += ", +" + std::to_string(r.models.size() - 6) + " more";
    std::printf("    models:   default=%s, available=%zu [%s]\n", r.models[0].c_str(),
                r.models.size(), shown.c_str());
  }
  // Shows the lines so far before the wait for the daemon, which can last several seconds.
  std::fflush(stdout);
  const std::string base = trim_base(r.api);
  auto listing = advertised(base, r.cap_id);
  auto listed = co_await std::move(listing);
  if (!listed)
    std::printf("    daemon:   unable to verify (%s)\n", listed.error().message().c_str());
  else if (*listed)
    std::printf("    daemon:   cap advertised\n");
  else
    std::printf("    daemon:   not found in /capabilities\n");
  std::fflush(stdout);
  if (!r.callable) {
    // The smoke call needs a callable cap and complete keys, and is tried even if the daemon did
    // not list the cap.
    std::printf("    smoke:    skipped (not a callable LLM/provider install)\n");
  } else if (missing) {
    std::printf("    smoke:    skipped (missing API key env)\n");
  } else {
    auto calling = smoke_call(base, r.cap_id);
    auto smoke = co_await std::move(calling);
    if (smoke)
      std::printf("    smoke:    ok (%lld ms)\n", *smoke);
    else
      std::printf("    smoke:    failed (%s)\n", smoke.error().message().c_str());
  }
  std::fflush(stdout);
}

std::string shell_quote(std::string_view text) {
  // Empty text starts as not plain, since unquoted it would vanish from the command line.
  // "a/b-1.2" stays bare, while "my cap" and non-ASCII text are quoted.
  bool plain = !text.empty();
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) plain = false;
  }
  if (plain) return std::string(text);
  return core::process::single_quoted(text);
}

}  // namespace zelk::cli::cmds::install
