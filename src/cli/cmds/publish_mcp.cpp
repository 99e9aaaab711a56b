#include "cli/cmds/publish_mcp.h"

namespace zelk::cli::cmds::publish_mcp {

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

}  // namespace zelk::cli::cmds::publish_mcp
