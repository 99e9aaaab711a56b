#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the older publishing entry points `publish-mcp` and `brindlex-bridge`, and the
// words of the MCP transport value set (also used by `publish mcp`).
namespace zelk::cmds {

struct BrindlexBridge {};

struct PublishMcp {
  McpTransport transport = McpTransport::stdio;
  std::string target;  // a command line for stdio, an address for http and sse
};

cli::parser::Command<BrindlexBridge> brindlex_bridge_command();
cli::parser::Command<PublishMcp> publish_mcp_command();

}  // namespace zelk::cmds

