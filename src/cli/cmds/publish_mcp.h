#pragma once

#include <string_view>

// Publishing a local MCP server as caps of this node.
namespace zelk::cli::cmds::publish_mcp {

// How the MCP server is reached: standard input and output, HTTP, or server-sent events.
enum class McpTransport { stdio, http, sse };

// "Stdio", "Http" or "Sse", as the command's messages name it.
std::string_view display(McpTransport transport);

}  // namespace zelk::cli::cmds::publish_mcp
