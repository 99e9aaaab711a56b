#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/client.h"
#include "sdk/lib.h"

// The SDK's MCP client: JSON-RPC 2.0 to an MCP server run as a child process (one message
// per line on its standard input and output), reached over HTTP (a POST answered with JSON
// or with an event stream) or over Server-Sent Events, so that the server's tools can be
// served as caps.
//
// Only a message that carries the request's id answers it: log lines and server
// notifications on the same stream are passed over. The HTTP transports keep the server's
// Mcp-Session-Id and send it back, with the protocol version, on every later request. A tool
// result flagged isError fails the task.
namespace zelk::sdk::mcp_proxy {

// The protocol version this client asks for in initialize.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct McpHttpClient {
  std::string url;
  std::map<std::string, std::string> headers;
  http::Client http;
  std::atomic<std::uint64_t> next_id{1};
  // Learned from the server: its session id and the protocol version it agreed to.
  std::mutex session_mutex;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
};

class McpStdioClient {
 public:
  // Starts the server (program and arguments; standard error inherited, or discarded for a
  // caller that owns the terminal).
  static Result<std::shared_ptr<McpStdioClient>> spawn(boost::asio::any_io_executor ex,
                                                       std::vector<std::string> command,
                                                       bool discard_stderr = false);
  ~McpStdioClient();

  // One request: writes its line, then reads lines until the reply with its id.
  boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params);
  // A notification: one line, no answer awaited.
  boost::asio::awaitable<Result<void>> notify(std::string method, nlohmann::json params);
  // Ends the server now (its whole process group: terminated, killed after a second) and
  // reaps it; later requests fail. For a process about to exit without running destructors.
  void terminate();

  struct Impl;

 private:
  explicit McpStdioClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct McpToolSpec {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
  std::optional<nlohmann::json> output_schema;
};

// The payload of the first "data:" line of an event-stream body, trimmed; none without one.
std::optional<std::string> first_sse_data(std::string_view body);

// The reply to request `id` in a reply text: a plain JSON object, or the first data line of
// an event stream whose JSON carries that id (events before it, such as log notifications,
// are passed over). The reply's outcome: its result (null when absent), or "MCP error <code>:
// <message>".
Result<nlohmann::json> reply_outcome(std::string_view body, std::uint64_t id,
                                     std::string_view parse_prefix);

boost::asio::awaitable<Result<nlohmann::json>> http_request(std::shared_ptr<McpHttpClient> client,
                                                            std::string method,
                                                            nlohmann::json params);
boost::asio::awaitable<Result<nlohmann::json>> sse_request(std::shared_ptr<McpHttpClient> client,
                                                           std::string method,
                                                           nlohmann::json params);
boost::asio::awaitable<Result<void>> http_notify(std::shared_ptr<McpHttpClient> client,
                                                 std::string method, nlohmann::json params);
boost::asio::awaitable<Result<nlohmann::json>> stdio_request(std::shared_ptr<McpStdioClient> client,
                                                             std::string method,
                                                             nlohmann::json params);

Result<std::vector<McpToolSpec>> parse_tools_list(const nlohmann::json& result);

// A tools/call result as a task's outcome: a result whose isError flag is true fails with the
// text of its content.
Result<nlohmann::json> tool_call_outcome(Result<nlohmann::json> result);

boost::asio::awaitable<Result<nlohmann::json>> call_tool_http(std::string name,
                                                              std::shared_ptr<McpHttpClient> client,
                                                              nlohmann::json input);
boost::asio::awaitable<Result<nlohmann::json>> call_tool_sse(std::string name,
                                                             std::shared_ptr<McpHttpClient> client,
                                                             nlohmann::json input);
boost::asio::awaitable<Result<nlohmann::json>> call_tool_stdio(
    std::string name, std::shared_ptr<McpStdioClient> client, nlohmann::json input);

TaskHandler http_tool_handler(std::string name, std::shared_ptr<McpHttpClient> client);
TaskHandler sse_tool_handler(std::string name, std::shared_ptr<McpHttpClient> client);
TaskHandler stdio_tool_handler(std::string name, std::shared_ptr<McpStdioClient> client);

// The initialize request's params.
nlohmann::json initialize_params();

}  // namespace zelk::sdk::mcp_proxy
