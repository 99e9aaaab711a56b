#include "cli/cmds/publish_mcp.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter_bridge/adapter.h"
#include "sdk/lib.h"
#include "sdk/mcp_proxy.h"

namespace zelk::cli::cmds::publish_mcp {

namespace asio = boost::asio;
namespace proxy = sdk::mcp_proxy;
using nlohmann::json;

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

asio::awaitable<Result<void>> run(McpTransport transport, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<proxy::McpToolSpec> tools;
  std::vector<std::pair<std::string, sdk::TaskHandler>> handlers;
  const json init = proxy::initialize_params();
  if (transport == McpTransport::stdio) {
    auto spawned = proxy::McpStdioClient::spawn(ex, adapter_bridge::split_words(target));
    if (!spawned) co_return std::move(spawned).error();
    auto client = *spawned;
    auto initializing = client->request("initialize", init);
    auto initialized = co_await std::move(initializing);
    if (!initialized) co_return initialized.error().context("initialize");
    auto notifying = client->notify("notifications/initialized", json::object());
    auto notified = co_await std::move(notifying);
    (void)notified;
    auto listing = client->request("tools/list", json::object());
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error().context("tools/list");
    auto parsed = proxy::parse_tools_list(*listed);
    if (!parsed) co_return std::move(parsed).error();
    tools = std::move(*parsed);
    for (const auto& t : tools)
      handlers.emplace_back(t.name, proxy::stdio_tool_handler(t.name, client));
  } else {
    auto client = std::make_shared<proxy::McpHttpClient>();
    client->url = target;
    const bool sse = transport == McpTransport::sse;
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
      handlers.emplace_back(t.name, sse ? proxy::sse_tool_handler(t.name, client)
                                        : proxy::http_tool_handler(t.name, client));
  }

  std::vector<sdk::SuperviseHandle> supervised;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    supervised.push_back(sdk::supervise(ex, t.name, t.description.value_or(t.name), {},
                                        handlers[i].second, std::nullopt));
  }
  std::string line = "[publish-mcp] " + std::string(display(transport)) +
                     " server: " + std::to_string(tools.size()) + " tools published\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Serves until the process is ended.
  for (;;) {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace zelk::cli::cmds::publish_mcp
