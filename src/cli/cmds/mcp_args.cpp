/*
 * Describes the hidden `mcp` command to the argument parser by pairing each option with the member
 * of `Mcp` that receives its value. The texts passed to default_text repeat the initial values in
 * that struct, for example "10" beside auto_reply_grace = 10, so a change to one needs the same
 * change in the other. The two port options carry an explicit long_name, `http` and `mcp-http`,
 * that differs from their id.
 */
#include "cli/cmds/mcp_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

cli::parser::Command<Mcp> mcp_command() {
  using cli::parser::opt;
  // The options are bound by member pointer, so renaming a member of `Mcp` stops the build here;
  // the id string beside the pointer is not checked against the member's name.
  return cli::parser::command<Mcp>("mcp")
      .hidden()
      .about("Run an MCP server (JSON-RPC over stdio) for Claude Desktop / Cursor")
      .arg(opt("api", &Mcp::api)
               .default_text(kDaemonUrl)
               .help("Daemon HTTP API to forward P2P calls to (run `zelk serve --api-port` first)"))
      .arg(opt("name", &Mcp::name)
               .help("Agent capability id. Without it, ENV(AGENT_NAME) or ~/.zelk/agents.json (cwd "
                     "match) is used"))
      .arg(opt("description", &Mcp::description)
               .help("Agent description (only meaningful when --name is set)"))
      .arg(opt("callback", &Mcp::callback)
               .help("HTTP callback URL — remote P2P requests are forwarded here. Defaults to the "
                     "inbox"))
      .arg(opt("auto_reply", &Mcp::auto_reply)
               .help("Enable auto-reply (a fallback when the host LLM doesn't pick up inbox "
                     "requests)"))
      .arg(opt("auto_reply_llm", &Mcp::auto_reply_llm)
               .default_text("auto")
               .help("auto-reply LLM: codex / claude / ollama:<model> / auto"))
      .arg(opt("auto_reply_grace", &Mcp::auto_reply_grace)
               .default_text("10")
               .help("Seconds to wait for the host LLM before auto-reply takes over"))
      .arg(opt("auto_reply_interval", &Mcp::auto_reply_interval)
               .default_text("5")
               .help("auto-reply polling interval (seconds)"))
      .arg(opt("auto_reply_soul", &Mcp::auto_reply_soul).help("auto-reply system prompt file"))
      .arg(opt("http_port", &Mcp::http_port)
               .long_name("http")
               .help("--http <port>: HTTP REST mode (skip the stdio JSON-RPC loop)"))
      .arg(opt("mcp_http_port", &Mcp::mcp_http_port)
               .long_name("mcp-http")
               .help("--mcp-http <port>: MCP-over-HTTP mode (same /rpc endpoint)"));
}

}  // namespace zelk::cmds
