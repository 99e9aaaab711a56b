#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/publish_hosting.h"
#include "core/result.h"

// Publishing a local MCP server as caps of this node.
namespace zelk::cli::cmds::publish_mcp {

// How the MCP server is reached: standard input and output, HTTP, or server-sent events.
enum class McpTransport { stdio, http, sse };

// "Stdio", "Http" or "Sse", as the banner names it.
std::string_view display(McpTransport transport);
// "stdio", "http" or "sse", as the command line spells it.
std::string_view word(McpTransport transport);

// The words of a stdio target: white space separates words outside quotes; a '...' or
// "..." run is taken literally (quotes dropped) and does not end the word; no escapes.
std::vector<std::string> split_target(std::string_view target);

// The target as one shell word: unchanged when made only of ASCII letters, digits and
// - _ . / : = @ (empty stays empty), else single-quoted with ' written as '\''.
std::string shell_quote(std::string_view target);

// Starts or reaches the server (a command line for stdio, a URL otherwise), initializes it,
// lists its tools and keeps one cap per tool registered with the local daemon (through the
// SDK's supervisor, so the caps come back after a daemon restart) until Ctrl-C, or, hosted,
// until its task is cancelled (a hosted stdio server's standard error is discarded). Tool
// names that are not one plain name are listed but not published.
boost::asio::awaitable<Result<void>> run(McpTransport transport, std::string target,
                                         const publish_hosting::Hosted* hosted = nullptr);

}  // namespace zelk::cli::cmds::publish_mcp
