/*
 * Holds the values of one `mcp` invocation, with initial values that stand for options left out,
 * and declares the function that describes them to the parser.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `mcp` (the program run as an MCP server).
namespace zelk::cmds {

struct Mcp {
  std::string api = kDaemonUrl;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> callback;
  bool auto_reply = false;
  std::string auto_reply_llm = "auto";
  // In seconds; mcp_command() repeats the number as help text.
  std::uint64_t auto_reply_grace = 10;
  std::uint64_t auto_reply_interval = 5;
  std::optional<std::string> auto_reply_soul;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> mcp_http_port;
};

cli::parser::Command<Mcp> mcp_command();

}  // namespace zelk::cmds
