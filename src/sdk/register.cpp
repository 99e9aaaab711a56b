/*
 * Serves a cap by handing a task's message to a callback URL or to an in-process function, and
 * registers that cap with the daemon. The handler is built before registration, and the banner
 * goes to standard error after the connection reports ready, so a failed start prints no banner
 * from here. When both a URL and a function are configured, the URL wins, both in forwarding and
 * in the printed mode.
 */
#include "sdk/register.h"

#include <cstdio>

#include "http/client.h"
#include "http/message.h"

namespace zelk::sdk::reg {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Accepts tab and 0x20 to 0x7e; an empty value passes too. A content type that fails here is not
// read as JSON, so the body comes back as text.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Counts characters, not bytes: a byte of the form 10xxxxxx continues the previous character and
// is skipped, so valid UTF-8 is not cut inside a code point. For "héllo" and n = 2 the loop stops
// at byte 3 and returns "hé".
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == n) break;
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace

asio::awaitable<Result<json>> forward_to_callback(std::string cap_id,
                                                  std::optional<std::string> callback_url,
                                                  OnRequest on_request, json input) {
  // Stays empty when the input is no object or its message is absent or not a string; the task
  // still goes ahead.
  std::string message;
  if (input.is_object())
    if (auto it = input.find("message"); it != input.end() && it->is_string())
      message = it->get<std::string>();
  if (callback_url) {
    http::Client client;
    const json body = {{"capability", cap_id}, {"message", message}};
    auto posting = client.post(*callback_url, body.dump(), "application/json");
    auto res = co_await std::move(posting);
    if (!res) co_return std::move(res).error();
    // Any status outside 2xx fails the task, redirects included, and the body is kept in the error
    // text.
    if (res->status < 200 || res->status > 299) {
      std::string phrase(http::reason_phrase(res->status));
      co_return Error("Callback returned " + std::to_string(res->status) +
                      (phrase.empty() ? "" : " " + phrase) + ": " + res->body);
    }
    auto type = res->headers.get("content-type");
    // A substring match, so "application/json; charset=utf-8" also counts.
    if (type && visible_ascii(*type) && type->find("application/json") != std::string::npos) {
      // With exceptions turned off, a parse failure gives a discarded value, which has to be
      // checked before use.
      auto value = json::parse(res->body, nullptr, false);
      if (value.is_discarded()) co_return Error("error decoding response body: expected value");
      co_return value;
    }
    co_return json{{"text", res->body}};
  }
  if (on_request) {
    // The message comes first and the cap id second; both are strings, so swapping them would
    // still compile.
    auto handling = (*on_request)(message, cap_id);
    co_return co_await std::move(handling);
  }
  // Neither a callback nor an in-process handler: the task fails, so the caller sees an error
  // instead of a result that merely carries one.
  co_return Error("no handler configured for " + cap_id);
}

TaskHandler callback_handler(std::string cap_id, std::optional<std::string> callback_url,
                             OnRequest on_request) {
  // The captured values are copied into the coroutine's parameters, so a running task does not
  // depend on the handler staying alive.
  return make_handler([cap_id, callback_url, on_request](json input) {
    return forward_to_callback(cap_id, callback_url, on_request, std::move(input));
  });
}

asio::awaitable<Result<SdkConnection>> register_agent(RegisterConfig config) {
  const std::string cap_id = config.name;
  const std::string description =
      config.description.empty() ? config.name + " agent" : config.description;
  TaskHandler handler = callback_handler(cap_id, config.callback_url, config.on_request);
  auto registering =
      register_handler(cap_id, description, ReverseToolOptions{}, handler, config.daemon_url);
  auto conn = co_await std::move(registering);
  if (!conn) co_return std::move(conn).error();
  auto waiting = conn->wait_ready();
  auto ready = co_await std::move(waiting);
  if (!ready) co_return std::move(ready).error();
  std::string lines = "[agent-network] registered as \"" + cap_id + "\"\n";
  // The limit applies to the printed line; the daemon was given the whole description.
  lines += "  description: " + first_chars(description, 80) + "\n";
  // Tests in the same order as forward_to_callback, so that the printed mode is the one in effect.
  if (config.callback_url)
    lines += "  mode: callback → " + *config.callback_url + "\n";
  else if (config.on_request)
    lines += "  mode: inbox — requests handled in-process by on_request\n";
  else
    lines +=
        "  mode: (none) — incoming requests will return 'no handler'\n  use callback_url or "
        "on_request\n";
  std::fputs(lines.c_str(), stderr);
  co_return std::move(*conn);
}

}  // namespace zelk::sdk::reg
