/*
 * Carries out the `action` subcommands as HTTP requests to the daemon. list fetches the held
 * actions and prints them as JSON or as the lines built by list_text. route and complete each
 * build a JSON body and share post_admin, which adds the admin token and turns a refusal into an
 * error. complete first passes --result through result_text and parse_result, so bad input fails
 * before a request is sent. Success lines are printed only after the daemon has accepted the
 * request.
 */
#include "cli/cmds/action.h"

#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/admin_auth.h"
#include "cli/cmds/action_args.h"
#include "cli/std_streams.h"
#include "core/files.h"
#include "http/client.h"

namespace zelk::cli::cmds::action {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Removes all trailing slashes, so that appending "/action" does not produce a double slash. An
// empty base stays empty.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string reason_of(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// Follows the keys down through nested objects. Returns null when a step is not an object, a key
// is missing or the last value is not a string. The pointer leads into `v` and is valid only as
// long as `v` is.
const json* text_at(const json& v, std::initializer_list<const char*> path) {
  const json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() ? at : nullptr;
}

// POST with the admin token when there is one; "daemon rejected: {} {}" on a refusal.
asio::awaitable<Result<void>> post_admin(const std::string& url, const std::string& body) {
  http::Client client;
  http::Request req = http::client_request("POST", url, {}, body);
  req.headers.set("Content-Type", "application/json");
  req = admin_auth::with_admin_token(std::move(req));
  auto sending = client.send(std::move(req));
  Result<http::Response> res = co_await std::move(sending);
  if (!res) co_return std::move(res).error().context("POST " + url);
  if (res->status >= 200 && res->status < 300) co_return ok();
  // Parsing without exceptions: a refusal whose body is not JSON is reported with "null" in place
  // of the body, such as "daemon rejected: 403 Forbidden null".
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) reply = nullptr;
  co_return Error("daemon rejected: " + reason_of(res->status) + " " + reply.dump());
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

Result<std::string> result_text(const std::string& arg) {
  if (arg == "-") {
    std::string all((std::istreambuf_iterator<char>(zelk::cli::in_stream())),
                    std::istreambuf_iterator<char>());
    if (zelk::cli::in_stream().bad()) return Error("read --result from standard input failed");
    return all;
  }
  // A lone "@" names no file, so it falls through as literal text, which parse_result then
  // rejects.
  if (arg.size() > 1 && arg.front() == '@') {
    auto content = read_file(arg.substr(1));
    if (!content) return std::move(content).error().context("read --result file " + arg.substr(1));
    return std::move(*content);
  }
  return arg;
}

Result<json> parse_result(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The byte position only: the parser's own message quotes the text it read.
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t upto = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        // Columns count bytes, so a non-ASCII character earlier on the line moves the column by
        // more than one.
        ++column;
      }
    }
    return Error("parse --result JSON: syntax error at line " + std::to_string(line) + ", column " +
                 std::to_string(column));
  }
}

// A reply without "pending", one where it is not an array and an empty array all give the same
// line. The function returns there, so a routing override is shown only along with pending
// actions.
std::string list_text(const json& reply) {
  const json* pending = nullptr;
  if (reply.is_object() && reply.contains("pending") && reply["pending"].is_array() &&
      !reply["pending"].empty())
    pending = &reply["pending"];
  if (!pending) return "(no pending user actions)\n";
  std::string out;
  for (const json& a : *pending) {
    // Missing or non-string fields do not fail the listing: the id and the kind become "?", and
    // the optional lines below are left out.
    const json* id = text_at(a, {"id"});
    const json* kind = text_at(a, {"descriptor", "kind"});
    out += "  [" + (id ? id->get<std::string>() : "?") + "] " +
           (kind ? kind->get<std::string>() : "?") + "\n";
    if (const json* t = text_at(a, {"descriptor", "title"}))
      out += "    title: " + t->get<std::string>() + "\n";
    if (const json* u = text_at(a, {"descriptor", "url"}))
      out += "    url  : " + u->get<std::string>() + "\n";
    if (const json* c = text_at(a, {"descriptor", "userCode"}))
      out += "    code : " + c->get<std::string>() + "\n";
  }
  if (const json* o = text_at(reply, {"routingOverride"}))
    out += "\n routing override: " + o->get<std::string>() +
           "  (one-shot — consumed on next dispatch)\n";
  return out;
}

asio::awaitable<Result<void>> list(zelk::cmds::ActionList args) {
  const std::string url = trimmed_base(args.api) + "/action";
  http::Client client;
  auto getting = client.get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status >= 400 && res->status <= 599)
    co_return Error("HTTP status " + reason_of(res->status) + " for url (" + url + ")");
  // The reply is decoded for both output forms, so --json also fails on a reply that is not JSON,
  // and its output is indented anew rather than copied.
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) co_return Error("decode " + url + ": not JSON");
  print(args.json ? reply.dump(2) + "\n" : list_text(reply));
  co_return ok();
}

asio::awaitable<Result<void>> route(zelk::cmds::ActionRoute args) {
  const std::string url = trimmed_base(args.api) + "/action/route";
  // Building the body through the JSON library escapes quotes and backslashes in the peer id.
  const std::string body = json{{"peerId", args.peer_id}}.dump();
  auto posting = post_admin(url, body);
  Result<void> done = co_await std::move(posting);
  if (!done) co_return done;
  print("✓ next pending action will route to: " + args.peer_id + "\n");
  co_return ok();
}

asio::awaitable<Result<void>> complete(zelk::cmds::ActionComplete args) {
  auto text = result_text(args.result);
  if (!text) co_return std::move(text).error();
  auto value = parse_result(*text);
  if (!value) co_return std::move(value).error();
  const std::string url = trimmed_base(args.api) + "/action/" + args.action_id + "/complete";
  // The parsed value is written out again, so the daemon receives compact JSON and not the user's
  // own spacing.
  auto posting = post_admin(url, value->dump());
  Result<void> done = co_await std::move(posting);
  if (!done) co_return done;
  print("✓ action " + args.action_id + " marked complete\n");
  co_return ok();
}

}  // namespace zelk::cli::cmds::action
