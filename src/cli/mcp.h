#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "http/client.h"
#include "http/message.h"
#include "http/server.h"

namespace zelk::cmds {
struct Mcp;
}

// The program as an MCP server (`zelk mcp`) for an outside MCP client: JSON-RPC 2.0 over
// standard input and output (one message per line) or over HTTP (POST /rpc, GET /health),
// with sixteen tools that reach the network through the local daemon's API and manage the
// local identity, trust lists and cap visibility. The command can register the agent as a cap
// through the SDK and answer its inbox with a model command-line tool.
namespace zelk::mcp {

// What every request shares: the daemon's base URL (as given by --api) and an HTTP client
// whose requests time out after 60 s.
struct McpState {
  std::string api;
  http::Client http;
};

// Answers one JSON-RPC request: the compact reply text, or none for a notification, a value
// that is not an object, or a request without a text method.
boost::asio::awaitable<std::optional<std::string>> handle_rpc(std::shared_ptr<const McpState> state,
                                                              nlohmann::json request);

// The sixteen tool definitions, in the order tools/list gives them.
nlohmann::json tools_list();

// Runs one tool; its value or its error text.
boost::asio::awaitable<Result<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments,
                                                         http::Client http, std::string api);

// GET / POST to the daemon: the parsed 2xx body ({"raw": body} when it is not JSON), else the
// error "HTTP <status> <reason>: <body>" or the client's error naming the request.
boost::asio::awaitable<Result<nlohmann::json>> api_get(http::Client http, std::string url);
boost::asio::awaitable<Result<nlohmann::json>> api_post(http::Client http, std::string url,
                                                        nlohmann::json body);

// {"content": [{"text": text, "type": "text"}]}
nlohmann::json text_result(std::string text);

// A tool's value as an MCP tool result: an object with a non-empty `content` array passes,
// anything else becomes the text result of its two-space pretty-printed JSON.
nlohmann::json as_tool_result(nlohmann::json value);

// The local tools: identity, visibility and trust lists.
nlohmann::json local_identity_json();
Result<nlohmann::json> set_visibility(const nlohmann::json& arguments);
Result<nlohmann::json> trust_list();
Result<nlohmann::json> trust_add(const nlohmann::json& arguments);
Result<nlohmann::json> trust_remove(const nlohmann::json& arguments);

// The HTTP mode's routes. With a token, POST /rpc demands "Authorization: Bearer <token>";
// every route gets the local API's Host and Origin checks.
boost::asio::awaitable<http::Response> http_rpc(std::shared_ptr<const McpState> state,
                                                http::Request req);
boost::asio::awaitable<http::Response> http_health(http::Request req);
http::Router router(std::shared_ptr<const McpState> state, std::optional<std::string> token);

// Where the HTTP mode binds: ZELK_MCP_HTTP_BIND (an IP address; 127.0.0.1 when unset), and
// the bearer it demands, ZELK_MCP_HTTP_TOKEN, which any address but a loopback one requires.
struct ListenSettings {
  std::string address;
  std::optional<std::string> token;
};
Result<ListenSettings> listen_settings_from_env();

// The agent as this command presents it, and where its name came from.
enum class IdentitySource {
  Explicit,
  AgentsJsonCwd,
  Env,
  AgentsJsonDefault,
  CwdBasename,
  Anonymous
};
std::string_view source_name(IdentitySource source);
struct AgentIdentity {
  std::string name;
  std::string description;
  IdentitySource source = IdentitySource::Anonymous;
};
// The first rule that gives a name: explicit, the agents file's entry for the working
// directory, AGENT_NAME, the agents file's default, the working directory's name, anonymous.
AgentIdentity resolve_identity(const std::optional<std::string>& name,
                               const std::optional<std::string>& description);

// The registration socket URL of an --api value: trailing "/" dropped, http(s) made ws(s),
// "/register" appended.
std::string registration_url(std::string_view api);

// The whole command.
boost::asio::awaitable<Result<void>> run(zelk::cmds::Mcp args);

}  // namespace zelk::mcp
