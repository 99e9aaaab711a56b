#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/chat/dispatch.h"
#include "core/result.h"

// The chat's management commands that run a handler of the command layer in place (caps,
// publishing, SOUL files, identity, trust, access, the daemon, diagnostics) and then bring
// the chat's view of caps and targets up to date; and the fixed hints of the commands that
// stay on the command line (backups, account switching).
namespace zelk::cli::cmds::chat::dispatch {

// What "/publish tool ..." asks for.
struct ToolPublish {
  enum class Kind { usage, script, http, mcp } kind = Kind::usage;
  std::string command;  // script: the words joined by blanks; mcp: the server command
  std::string id;
  std::string url;
  std::string description;
  std::optional<std::string> short_text;
};
// The tokens after "tool"; an error names the missing piece.
Result<ToolPublish> parse_tool_publish(const std::vector<std::string>& tokens);

// Runs the line when it is one of these commands; none when it is not.
boost::asio::awaitable<std::optional<DispatchOutcome>> forwarded_command(DispatchContext& ctx,
                                                                         std::string line);

// Runs a program that takes the terminal: the output capture paused and the screen
// released through the chat's callback while it runs.
void run_on_terminal(DispatchContext& ctx, const std::function<void()>& program);

}  // namespace zelk::cli::cmds::chat::dispatch
