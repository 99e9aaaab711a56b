/*
 * Connects to an MCP server, asks for its tools and hands each one with a plain name to the SDK's
 * supervisor as a cap. Both branches of run do the same handshake (initialize, the initialized
 * notification, tools/list) and fill two parallel vectors, so the code after them can register
 * caps without knowing the transport. The handlers share one client, which for stdio also stands
 * for the child process. After registration run waits until it is stopped, raises the supervisors'
 * stop flags and ends the child.
 */
#include "cli/cmds/publish_mcp.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "core/paths.h"
#include "core/process.h"
#include "sdk/lib.h"
#include "sdk/mcp_proxy.h"

namespace zelk::cli::cmds::publish_mcp {

namespace asio = boost::asio;
namespace proxy = sdk::mcp_proxy;
using nlohmann::json;

namespace {

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The length of the UTF-8 white-space character at `i`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  // The top bits of the lead byte give the length: 0xE3, which starts U+3000, is 7 after >> 5 and
  // 14 after >> 4, so 3 bytes are taken. A stray continuation byte counts as 1, and substr
  // shortens a sequence cut off at the end, so the returned length stays inside the text.
  std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  std::string_view ch = text.substr(i, len);
  return agent::trim_unicode(ch).empty() ? ch.size() : 0;
}

}  // namespace

std::string_view display(McpTransport transport) {
  switch (transport) {
    case McpTransport::stdio:
      return "Stdio";
    case McpTransport::http:
      return "Http";
    case McpTransport::sse:
      return "Sse";
  }
  return "Stdio";
}

std::string_view word(McpTransport transport) {
  switch (transport) {
    case McpTransport::stdio:
      return "stdio";
    case McpTransport::http:
      return "http";
    case McpTransport::sse:
      return "sse";
  }
  return "stdio";
}

std::vector<std::string> split_target(std::string_view target) {
  std::vector<std::string> words;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < target.size();) {
    char c = target[i];
    if (quote) {
      // Only the mark that opened the run closes it, so the other one is kept as text: --name
      // "it's me"x gives --name and it's mex. White space is not looked at here, and an unclosed
      // quote runs to the end of the target.
      if (c == quote)
        quote = 0;
      else
        current += c;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (std::size_t ws = white_space_at(target, i)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      current.clear();
      i += ws;
      continue;
    }
    current += c;
    ++i;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string shell_quote(std::string_view target) {
  if (target.empty()) return {};
  bool plain = true;
  for (char c : target) {
    // Explicit ASCII ranges, unlike isalnum, do not depend on the locale, and they send any
    // non-ASCII byte to the quoted form.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./:=@").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(target);
  return core::process::single_quoted(target);
}

asio::awaitable<Result<void>> run(McpTransport transport, std::string target,
                                  const publish_hosting::Hosted* hosted) {
  auto ex = co_await asio::this_coro::executor;
  say("[publish-mcp] " + std::string(display(transport)) + " → " + target + "\n");
  std::vector<proxy::McpToolSpec> tools;
  std::vector<sdk::TaskHandler> handlers;
  std::shared_ptr<proxy::McpStdioClient> stdio_client;
  const json init = proxy::initialize_params();
  if (transport == McpTransport::stdio) {
    std::vector<std::string> words = split_target(target);
    if (words.empty()) co_return Error("empty cmd");
    auto spawned = proxy::McpStdioClient::spawn(ex, words, hosted != nullptr);
    if (!spawned) co_return std::move(spawned).error();
    stdio_client = *spawned;
    auto client = stdio_client;
    auto initializing = client->request("initialize", init);
    auto initialized = co_await std::move(initializing);
    if (!initialized) co_return initialized.error().context("initialize");
    // The handshake has a fixed order: the server may expect this notification before tools/list.
    // It has no reply, and a failure to send it does not stop the run; the request that follows
    // reports its own error.
    auto notifying = client->notify("notifications/initialized", json::object());
    auto notified = co_await std::move(notifying);
    (void)notified;
    auto listing = client->request("tools/list", json::object());
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error().context("tools/list");
    auto parsed = proxy::parse_tools_list(*listed);
    if (!parsed) co_return std::move(parsed).error();
    tools = std::move(*parsed);
    // Entry i of handlers belongs to entry i of tools; the registration loop relies on that, so
    // nothing may be filtered out of one vector alone.
    for (const auto& t : tools) handlers.push_back(proxy::stdio_tool_handler(t.name, client));
  } else {
    auto client = std::make_shared<proxy::McpHttpClient>();
    client->url = target;
    auto made = http::Client::create({.timeout = std::chrono::seconds(30)});
    if (!made) co_return std::move(made).error();
    client->http = *made;
    const bool sse = transport == McpTransport::sse;
    // Requests differ by transport, while the notification below goes through http_notify for
    // both.
    auto ask = [client, sse](std::string method, json params) {
      return sse ? proxy::sse_request(client, std::move(method), std::move(params))
                 : proxy::http_request(client, std::move(method), std::move(params));
    };
    auto initializing = ask("initialize", init);
    auto initialized = co_await std::move(initializing);
    if (!initialized) co_return initialized.error().context("initialize");
    auto notifying = proxy::http_notify(client, "notifications/initialized", json::object());
    auto notified = co_await std::move(notifying);
    (void)notified;
    auto listing = ask("tools/list", json::object());
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error().context("tools/list");
    auto parsed = proxy::parse_tools_list(*listed);
    if (!parsed) co_return std::move(parsed).error();
    tools = std::move(*parsed);
    for (const auto& t : tools)
      handlers.push_back(sse ? proxy::sse_tool_handler(t.name, client)
                             : proxy::http_tool_handler(t.name, client));
  }

  say("[mcp-proxy] " + std::to_string(tools.size()) + " tool(s) found:\n");
  for (const auto& t : tools) say("  - " + t.name + " (" + t.description.value_or("") + ")\n");

  std::vector<sdk::SuperviseHandle> supervised;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    // A tool name becomes a cap id, and cap ids become file and path names on the daemon.
    if (!core::is_plain_name(t.name)) {
      std::fputs(("⚠ [publish-mcp] tool name " + json(t.name).dump() +
                  " is not a plain name; not published\n")
                     .c_str(),
                 stderr);
      continue;
    }
    supervised.push_back(
        sdk::supervise(ex, t.name, t.description.value_or(t.name), {}, handlers[i], std::nullopt));
  }
  handlers.clear();
  // With no tool to serve, a stdio server is not needed any more.
  if (stdio_client && supervised.empty()) {
    stdio_client->terminate();
    stdio_client.reset();
  }
  say(hosted ? "[publish-mcp] tools registered.\n"
             : "[publish-mcp] tools registered. Ctrl-C to stop.\n");
  // The tool list is read once, hence the hint. Quoting makes the printed command reusable: node
  // my-mcp.js contains a blank and comes out as 'node my-mcp.js', one argument again.
  say("[publish-mcp] tool add/remove requires restart: zelk publish mcp --transport " +
      std::string(word(transport)) + " " + shell_quote(target) + "\n");

  // Ctrl-C, or a plain kill: either way the server must not outlive this command. A host
  // stops it by cancelling the task.
  auto waiting = publish_hosting::wait_until_stopped(hosted, {SIGINT, SIGTERM});
  Result<void> stopped = co_await std::move(waiting);
  if (!stopped) co_return stopped;
  if (!hosted) say("\n[publish-mcp] stopping\n");
  // The flags are raised before the child is ended, so the supervisors have been told to stop by
  // the time their tools go away.
  for (auto& s : supervised) s.stop->store(true);
  // The process ends right after this: the server goes with it rather than being orphaned.
  if (stdio_client) stdio_client->terminate();
  co_return ok();
}

}  // namespace zelk::cli::cmds::publish_mcp
