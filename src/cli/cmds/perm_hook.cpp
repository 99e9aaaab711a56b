/*
 * Answers a PreToolUse hook: reads the hook's JSON from standard input, posts the tool call to the
 * daemon's pending approvals and prints one JSON decision line. The HTTP status alone picks allow,
 * deny or ask. Once the arguments parse, a failure at any later step goes through `ask_after`,
 * which prints an "ask" decision and still returns 0, so the outcome travels in the printed line
 * and not in the exit code.
 */
#include "cli/cmds/perm_hook.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/cmds/bridge_args.h"
#include "cli/cmds/common_args.h"
#include "codec/text_forms.h"
#include "http/client.h"

namespace zelk::cli::cmds::perm_hook {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The hook runs before every tool use; a daemon that accepts the connection and never
// answers must not hold the agent.
constexpr auto kRequestLimit = std::chrono::seconds(5);

// A value that is not valid UTF-8 counts as unset, while a variable set to nothing yields an empty
// string, so a caller's fallback does not apply to it.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Writes the whole line in one write to standard output.
void emit(const std::string& line) {
  // `write` may accept only part of the line, so the loop resumes at the first unwritten byte.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

// A failure: the reason on standard error and the "ask" decision, without the token.
int ask_after(std::string reason, const std::optional<std::string>& token) {
  // An empty token must be skipped: `find` would match it at position 0 every time and the loop
  // would never end.
  if (token && !token->empty())
    for (std::size_t pos; (pos = reason.find(*token)) != std::string::npos;)
      reason.replace(pos, token->size(), "***");
  std::fputs(("zelk perm-hook: " + reason + "\n").c_str(), stderr);
  std::fflush(stderr);
  emit(decision_line("ask", "zelk perm-hook: " + reason));
  return 0;
}

}  // namespace

// Only 200 and 403 settle the matter; another status, such as 202 or 500, leaves the choice to the
// user.
std::string decision_for_status(int status) {
  if (status == 200) return "allow";
  if (status == 403) return "deny";
  return "ask";
}

// The frame is joined by hand, which fixes the key order, while both values go through the JSON
// library for quoting and escaping. The reason can hold outside text, so invalid UTF-8 in it is
// replaced instead of throwing.
std::string decision_line(const std::string& decision, const std::string& reason) {
  return "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":" +
         json(decision).dump() + ",\"permissionDecisionReason\":" +
         json(reason).dump(-1, ' ', false, json::error_handler_t::replace) + "}}\n";
}

asio::awaitable<int> run(std::vector<std::string> words) {
  // The first element stands where a program name would, ahead of the real words.
  std::vector<std::string> argv{"zelk bridge perm-hook"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto parsed = zelk::cmds::PermHookArgs::from_arg_matches(argv);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) {
    // A help request prints the help text and no decision line.
    if (failure->kind == cli::parser::ErrorKind::display_help) {
      std::fputs(failure->output.c_str(), stdout);
      co_return 0;
    }
    co_return ask_after(failure->message, std::nullopt);
  }
  auto& args = std::get<zelk::cmds::PermHookArgs>(parsed);
  const std::optional<std::string> token = args.token ? args.token : env_utf8("ZELK_ADMIN_TOKEN");

  std::string input;
  bool read_ok = true;
  for (char chunk[8192];;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      input.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Zero bytes means end of input; a read interrupted by a signal is retried.
      break;
    } else if (errno != EINTR) {
      read_ok = false;
      break;
    }
  }
  if (!read_ok || !codec::is_valid_utf8(input))
    co_return ask_after("read PreToolUse hook input from stdin: stream did not contain valid UTF-8",
                        token);
  json hook;
  try {
    hook = json::parse(input);
  } catch (const json::exception& e) {
    co_return ask_after(std::string("parse PreToolUse hook input as JSON: ") + e.what(), token);
  }
  auto fail_parse = [&](const std::string& why) {
    return ask_after("parse PreToolUse hook input as JSON: " + why, token);
  };
  if (!hook.is_object()) co_return fail_parse("invalid type: expected struct PreToolUseInput");
  if (!hook.contains("tool_name")) co_return fail_parse("missing field `tool_name`");
  if (!hook["tool_name"].is_string())
    co_return fail_parse("invalid type: `tool_name` is not a string");
  if (!hook.contains("tool_input")) co_return fail_parse("missing field `tool_input`");
  // These fields may be absent or null, but a number, for example, is refused.
  for (const char* optional_text : {"cwd", "transcript_path", "session_id"})
    if (hook.contains(optional_text) && !hook[optional_text].is_string() &&
        !hook[optional_text].is_null())
      co_return fail_parse(std::string("invalid type: `") + optional_text + "` is not a string");
  const std::string tool = hook["tool_name"].get<std::string>();

  const std::optional<std::string> cap_id = args.cap_id ? args.cap_id : env_utf8("ZELK_CAP_ID");
  if (!cap_id) co_return ask_after("ZELK_CAP_ID required (env or --cap-id)", token);
  const std::string daemon =
      args.daemon ? *args.daemon
                  : env_utf8("ZELK_DAEMON_URL").value_or(std::string(zelk::cmds::kDaemonUrl));

  json body = json::object();
  body["peer_id"] = env_utf8("USER").value_or("");
  body["cap_id"] = *cap_id;
  // A tool named `Bash` gives the action `tool_use:Bash`.
  body["action"] = "tool_use:" + tool;
  body["kind"] = "l2_tool";
  body["tool"] = tool;
  body["session_id"] = hook.contains("session_id") ? hook["session_id"] : json(nullptr);

  // Trailing slashes go so that the joined path has no double slash; `daemon` keeps its original
  // form for the reason text.
  std::string base = daemon;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Headers headers;
  if (token) headers.set("X-Zelk-Auth", *token);
  auto made = http::Client::create({.timeout = kRequestLimit});
  if (!made) co_return ask_after(made.error().message(), token);
  auto posting =
      made->post(base + "/approvals/pending", body.dump(), "application/json", std::move(headers));
  auto res = co_await std::move(posting);
  if (!res) co_return ask_after(res.error().message(), token);  // the client names the request
  emit(decision_line(decision_for_status(res->status), "zelk daemon @ " + daemon));
  co_return 0;
}

}  // namespace zelk::cli::cmds::perm_hook
