/*
 * Carries one delegation from parsed arguments to printed answer. run() turns the input text into
 * JSON first, so bad input ends the command before a token is read or a client is made. It then
 * fills a request, awaits the client's reply and either converts the error or prints the outcome.
 * The formatters only build strings; run() picks one, filters it for the terminal and writes it.
 */
#include "cli/cmds/delegate.h"

#include <cmath>
#include <cstdio>
#include <variant>

#include "agent/delegate.h"
#include "cli/admin_auth.h"
#include "cli/cmds/auth/token_parse.h"
#include "cli/cmds/delegate_args.h"
#include "cli/terminal_text.h"

namespace zelk::cli::cmds::delegate {

namespace {

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<nlohmann::json> parse_input(const std::string& text) {
  // Only the first non-blank character decides: `{"a":1}` is parsed, while `42` or `true` becomes
  // a prompt as plain text, and so does empty or blank text.
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '['))
    return nlohmann::json{{"prompt", text}};
  try {
    // Text that opens like JSON but does not parse, such as `[note] hello`, is an error and does
    // not fall back to a prompt.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(e.what()).context("--input is not valid JSON");
  }
}

Error delegate_error(const agent::delegate::DelegateError& error) {
  return Error(error.display());
}

std::string human_lines(const agent::delegate::DelegateOutcome& o) {
  char sim[64];
  // 64 bytes hold the widest finite float here: a sign, 39 digits, the point and three decimals.
  std::snprintf(sim, sizeof sim, "%.3f", static_cast<double>(o.similarity));
  return "cap-id     : " + o.cap_id + "\n" + "peer-id    : " + o.peer_id + "\n" +
         "similarity : " + sim + "\n" + "task-id    : " + o.task_id + "\n" +
         "latency-ms : " + std::to_string(o.latency_ms) + "\n---\n" + o.text + "\n";
}

std::string json_document(const agent::delegate::DelegateOutcome& o) {
  // ordered_json keeps the insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json doc;
  doc["cap_id"] = o.cap_id;
  doc["peer_id"] = o.peer_id;
  doc["task_id"] = o.task_id;
  doc["text"] = o.text;
  doc["result"] = o.result;
  doc["latency_ms"] = o.latency_ms;
  // JSON has no NaN or infinity, so such a similarity becomes null.
  doc["similarity"] = std::isfinite(o.similarity)
                          ? nlohmann::ordered_json(static_cast<double>(o.similarity))
                          : nlohmann::ordered_json(nullptr);
  return doc.dump(2) + "\n";
}

boost::asio::awaitable<Result<void>> run(zelk::cmds::Delegate args) {
  auto input = parse_input(args.input);
  if (!input) co_return std::move(input).error();
  // The owner's admin token goes only to a loopback or https daemon address.
  std::optional<std::string> token;
  if (auth::token_parse::secret_may_travel(args.api)) {
    token = admin_auth::read_admin_token();
  } else if (admin_auth::read_admin_token()) {
    // Warns only when there is a token to withhold; the request still goes out, without it.
    std::fprintf(stderr,
                 "⚠ not sending the admin token to %s: it only goes to loopback or https "
                 "addresses\n",
                 args.api.c_str());
  }
  auto client = agent::delegate::make_daemon_delegate(args.api, std::move(token));

  agent::delegate::DelegateRequest request;
  request.role = args.role;
  request.k = args.k;
  request.min_similarity = args.min_similarity;
  request.different_from = args.different_from;
  request.session_id = args.session;
  request.parent_task_id = args.parent_task_id;
  request.input = std::move(*input);
  auto asking = client->delegate(std::move(request));
  agent::delegate::DelegateReply reply = co_await std::move(asking);
  if (auto* failed = std::get_if<agent::delegate::DelegateError>(&reply))
    co_return delegate_error(*failed);
  const auto& outcome = std::get<agent::delegate::DelegateOutcome>(reply);
  // Cap ids, peer ids and the text come from peers: no terminal commands get through.
  write_out(
      terminal_text::for_stream(stdout, args.json ? json_document(outcome) : human_lines(outcome)));
  co_return ok();
}

}  // namespace zelk::cli::cmds::delegate
