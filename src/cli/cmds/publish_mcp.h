#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// Publishing a local MCP server as caps of this node.
namespace zelk::cli::cmds::publish_mcp {

// How the MCP server is reached: standard input and output, HTTP, or server-sent events.
enum class McpTransport { stdio, http, sse };

// "Stdio", "Http" or "Sse", as the command's messages name it.
std::string_view display(McpTransport transport);

// Starts or reaches the server (a command line for stdio, a URL otherwise), initializes it,
// lists its tools and keeps one cap per tool registered with the local daemon (through the
// SDK's supervisor, so the caps come back after a daemon restart) until the process ends.
boost::asio::awaitable<Result<void>> run(McpTransport transport, std::string target);

}  // namespace zelk::cli::cmds::publish_mcp
