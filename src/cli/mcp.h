#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "http/message.h"
#include "http/server.h"

// The program as an MCP server over HTTP (`zelk mcp --mcp-http <port>`): POST /rpc carries one
// JSON-RPC message per request, GET /health answers liveness.
namespace zelk::mcp {

// What the MCP server's handlers share.
struct ServerContext {
  std::string api;  // the daemon's local API
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// Answers one JSON-RPC message: the serialised response, or none for a notification (a
// method beginning with "notifications/") and for a message without a text method. Serves
// "initialize", "ping" and "tools/list"; other methods get the error
// "method not implemented: <method>".
boost::asio::awaitable<std::optional<std::string>> handle_rpc(nlohmann::json message,
                                                              std::shared_ptr<ServerContext> ctx);

boost::asio::awaitable<http::Response> rpc_route(std::shared_ptr<ServerContext> ctx,
                                                 http::Request req);
boost::asio::awaitable<http::Response> health_route(http::Request req);

// The listener's router. With a token, POST /rpc demands "Authorization: Bearer <token>".
http::Router router(std::shared_ptr<ServerContext> ctx, std::optional<std::string> token);

// Where the listener binds: ZELK_MCP_HTTP_BIND (an IP address; 127.0.0.1 when unset), and
// the bearer it demands, ZELK_MCP_HTTP_TOKEN, which any address but a loopback one requires.
struct ListenSettings {
  std::string address;
  std::optional<std::string> token;
};
Result<ListenSettings> listen_settings_from_env();

// Serves the listener on the port until the process ends.
boost::asio::awaitable<Result<void>> run_http(std::shared_ptr<ServerContext> ctx,
                                              std::uint16_t port);

}  // namespace zelk::mcp
