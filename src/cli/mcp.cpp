#include "cli/mcp.h"

#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/version.h"
#include "http/json_body.h"

namespace zelk::mcp {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kProtocolVersion = "2025-06-18";

json reply(const json& id, json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json error_reply(const json& id, int code, std::string message) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
}

bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

asio::awaitable<http::Response> guarded_rpc(std::shared_ptr<ServerContext> ctx, std::string token,
                                            http::Request req) {
  auto auth = req.header("authorization");
  if (!auth || !header_text(*auth) || auth->substr(0, 7) != "Bearer " ||
      !crypto::constant_time_equal(as_bytes(auth->substr(7)), as_bytes(token)))
    co_return http::Response::text(401, "invalid or missing Bearer token");
  auto answering = rpc_route(std::move(ctx), std::move(req));
  co_return co_await std::move(answering);
}

}  // namespace

asio::awaitable<std::optional<std::string>> handle_rpc(json message,
                                                       std::shared_ptr<ServerContext> ctx) {
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string())
    co_return std::nullopt;
  const std::string method = message["method"].get<std::string>();
  if (method.starts_with("notifications/")) co_return std::nullopt;
  const json id = message.contains("id") ? message["id"] : json(nullptr);
  if (method == "initialize") {
    std::string version(kProtocolVersion);
    if (message.contains("params") && message["params"].is_object() &&
        message["params"].contains("protocolVersion") &&
        message["params"]["protocolVersion"].is_string())
      version = message["params"]["protocolVersion"].get<std::string>();
    json result = {
        {"protocolVersion", version},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", ctx->name.value_or("zelk")}, {"version", std::string(kVersion)}}}};
    if (ctx->description) result["instructions"] = *ctx->description;
    co_return reply(id, std::move(result)).dump();
  }
  if (method == "ping") co_return reply(id, json::object()).dump();
  if (method == "tools/list") co_return reply(id, {{"tools", json::array()}}).dump();
  co_return error_reply(id, -32601, "method not implemented: " + method).dump();
}

asio::awaitable<http::Response> rpc_route(std::shared_ptr<ServerContext> ctx, http::Request req) {
  if (auto refusal = http::json_content_refusal(req)) co_return std::move(*refusal);
  auto message = json::parse(req.body, nullptr, false);
  if (message.is_discarded()) co_return http::json_body_refusal(req.body, "expected a JSON value");
  auto handling = handle_rpc(message, ctx);
  auto answer = co_await std::move(handling);
  if (answer) {
    auto value = json::parse(*answer, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    co_return http::Response::json(200, value.dump());
  }
  json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
  co_return http::Response::json(200, json{{"id", id}, {"jsonrpc", "2.0"}}.dump());
}

asio::awaitable<http::Response> health_route(http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}

http::Router router(std::shared_ptr<ServerContext> ctx, std::optional<std::string> token) {
  http::Router r;
  if (token)
    r.post("/rpc",
           [ctx, t = *token](http::Request req) { return guarded_rpc(ctx, t, std::move(req)); });
  else
    r.post("/rpc", [ctx](http::Request req) { return rpc_route(ctx, std::move(req)); });
  r.get("/health", health_route);
  return r;
}

Result<ListenSettings> listen_settings_from_env() {
  ListenSettings s;
  s.address = agent::env_text("ZELK_MCP_HTTP_BIND").value_or("127.0.0.1");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(s.address, ec);
  if (ec) return Error("ZELK_MCP_HTTP_BIND `" + s.address + "` is not an IP address");
  if (auto t = agent::env_text("ZELK_MCP_HTTP_TOKEN"); t && !t->empty()) s.token = *t;
  if (!addr.is_loopback() && !s.token)
    return Error("the MCP HTTP listener on " + s.address +
                 " needs a bearer token: set ZELK_MCP_HTTP_TOKEN (or bind 127.0.0.1)");
  return s;
}

asio::awaitable<Result<void>> run_http(std::shared_ptr<ServerContext> ctx, std::uint16_t port) {
  auto settings = listen_settings_from_env();
  if (!settings) co_return std::move(settings).error();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address(settings->address), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return Error("bind " + settings->address + ":" + std::to_string(port) + ": " + ec.message());
  auto bound = acceptor.local_endpoint(ec);
  std::fprintf(stderr, "zelk mcp: MCP over HTTP on http://%s:%u/rpc\n", settings->address.c_str(),
               static_cast<unsigned>(bound.port()));
  http::Server server(router(ctx, settings->token));
  auto serving = server.serve(std::move(acceptor));
  co_return co_await std::move(serving);
}

}  // namespace zelk::mcp
