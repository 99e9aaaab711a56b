/*
 * Builds the parser entries for two hidden commands: one that takes no arguments and points to its
 * replacement, and one that binds two positional arguments, the transport and then the target, to
 * the fields of its struct.
 */
#include "cli/cmds/publish_mcp_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::pos;

cli::parser::Command<BrindlexBridge> brindlex_bridge_command() {
  return command<BrindlexBridge>("brindlex-bridge")
      .hidden()
      .about("Brindlex bridge (use `zelk publish brindlex` instead)");
}

cli::parser::Command<PublishMcp> publish_mcp_command() {
  return command<PublishMcp>("publish-mcp")
      .hidden()
      .about("Publish all tools from an MCP server as caps (use `zelk publish mcp` instead)")
      .arg(pos("transport", &PublishMcp::transport).help("transport：stdio / http / sse"))
      .arg(pos("target", &PublishMcp::target)
               .help("stdio=\"node my-mcp.js\" / http=\"https://...\" / sse=\"https://...\""));
}

}  // namespace zelk::cmds
