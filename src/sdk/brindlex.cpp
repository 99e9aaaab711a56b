/*
 * Turns a task input into a chat-completions request, posts it to the gateway and turns the reply
 * into the task's result. BrindlexConfig::from_env gathers the settings, and chat_task_handler
 * shares them read-only between tasks. For a task, chat builds the body with prompt_of and
 * chat_body, posts it, and hands a 2xx reply to read_chat_reply.
 */
#include "sdk/brindlex.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "codec/text_forms.h"
#include "core/env.h"
#include "core/files.h"
#include "http/client.h"
#include "http/message.h"

namespace zelk::sdk::brindlex {

using nlohmann::json;

namespace {

bool valid_utf8(const std::string& s) {
  return codec::is_valid_utf8(s);
}

// A value that is not UTF-8 counts as unset, while an empty one counts as set, so value_or keeps
// it.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Error token_required_error() {
  return Error("BRINDLEX_TOKEN env var required");
}

Result<BrindlexConfig> BrindlexConfig::from_env() {
  BrindlexConfig c;
  if (auto p = env_utf8("SYSTEM_PROMPT"); p && !p->empty()) {
    c.system_prompt = *p;
  } else if (auto f = env_utf8("SYSTEM_PROMPT_FILE"); f && !f->empty()) {
    // A file that cannot be read or is not UTF-8 leaves the system prompt unset and does not fail
    // the configuration.
    if (auto text = read_file(*f); text && valid_utf8(*text)) c.system_prompt = *text;
  }
  c.gateway = env_utf8("BRINDLEX_GATEWAY").value_or(kDefaultGateway);
  auto token = env_utf8("BRINDLEX_TOKEN");
  if (!token) return token_required_error();
  c.token = *token;
  c.agent_id = env_utf8("BRINDLEX_AGENT_ID").value_or("pomvick-product");
  c.cap_id = env_utf8("BRINDLEX_CAP_ID").value_or("brindlex-codex");
  c.timeout_ms = kDefaultTimeoutMs;
  if (auto t = env_utf8("TASK_TIMEOUT_MS"))
    if (auto n = parse_unsigned(*t)) c.timeout_ms = *n;
  if (auto d = env_utf8("BRINDLEX_CAP_DESC"); d && !d->empty()) c.cap_desc = *d;
  return c;
}

std::string prompt_of(const json& input) {
  if (!input.is_object()) return {};
  const json* member = nullptr;
  // The presence of message decides, not its type: {"message": 5, "prompt": "hi"} gives an empty
  // text, because prompt is looked up just when message is absent.
  if (auto it = input.find("message"); it != input.end())
    member = &*it;
  else if (auto p = input.find("prompt"); p != input.end())
    member = &*p;
  if (member && member->is_string()) return member->get<std::string>();
  return {};
}

std::string chat_body(const BrindlexConfig& config, const std::string& prompt) {
  // Members in the order model, messages; role before content.
  using ordered = nlohmann::ordered_json;
  ordered messages = ordered::array();
  if (config.system_prompt)
    messages.push_back(ordered{{"role", "system"}, {"content", *config.system_prompt}});
  messages.push_back(ordered{{"role", "user"}, {"content", prompt}});
  ordered body = ordered::object();
  body["model"] = config.agent_id;
  body["messages"] = std::move(messages);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw from a
  // function that has no error result. The indent of -1 gives the compact form.
  return body.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

Result<json> read_chat_reply(std::string_view body) {
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error("error decoding response body").context("invalid JSON");
  if (!v.is_object() || !v.contains("choices"))
    return Error("missing field `choices`").context("error decoding response body");
  const json& choices = v["choices"];
  if (!choices.is_array())
    return Error("invalid type: `choices` is not a sequence")
        .context("error decoding response body");
  // Later choices are checked too, although the answer comes from the first, so one malformed
  // entry fails the whole reply.
  for (const auto& c : choices)
    if (!c.is_object() || !c.contains("message") || !c["message"].is_object())
      return Error("missing field `message`").context("error decoding response body");
  if (choices.empty()) return Error("Brindlex returned no content");
  // Absent content becomes null and shares its error. The conditional yields a temporary, which
  // the const reference keeps alive until the function returns.
  const json& content =
      choices[0]["message"].contains("content") ? choices[0]["message"]["content"] : json(nullptr);
  if (content.is_null()) return Error("Brindlex returned no content");
  if (!content.is_string())
    return Error("invalid type: `content` is not a string").context("error decoding response body");
  return json::object({{"text", content.get<std::string>()}});
}

// Parameters are taken by value so that the coroutine frame owns them; a reference could dangle
// once the coroutine is suspended. The locals url and body also live there during the request.
boost::asio::awaitable<Result<json>> chat(std::shared_ptr<const BrindlexConfig> config,
                                          json input) {
  const std::string url = trim_slashes(config->gateway) + "/v1/chat/completions";
  auto made = http::Client::create({.timeout = std::chrono::milliseconds(config->timeout_ms)});
  if (!made) co_return std::move(made).error();
  const std::string body = chat_body(*config, prompt_of(input));
  http::Headers headers;
  headers.set("Authorization", "Bearer " + config->token);
  auto posting = made->post(url, body, "application/json", std::move(headers));
  auto res = co_await std::move(posting);
  if (!res) co_return std::move(res).error();  // the client names the request
  if (res->status < 200 || res->status > 299)
    co_return Error("HTTP status " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)))
        .context("Brindlex gateway " + url);
  co_return read_chat_reply(res->body);
}

TaskHandler chat_task_handler(std::shared_ptr<const BrindlexConfig> config) {
  // The lambda is not a coroutine itself. It gives chat its own shared_ptr copy, so a running task
  // keeps the settings alive even after the handler is destroyed.
  return make_handler([config](json input) { return chat(config, std::move(input)); });
}

}  // namespace zelk::sdk::brindlex
