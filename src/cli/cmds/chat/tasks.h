#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/approvals_args.h"
#include "cli/cmds/call_args.h"
#include "cli/cmds/chat/chat.h"

// The chat's commands for the daemon's tasks and approvals: follow and cancel tasks, replay
// the current session's activity and tool calls, interrupt a session or a call, and list
// and decide pending approvals.
namespace zelk::cli::cmds::chat::dispatch {

// "/task ...": the `task` subcommand of the line, or none (the usage line is due).
std::optional<::zelk::cmds::TaskCommand> task_line_command(std::string_view line);
// "/approvals ...": the `approvals` subcommand of the line against `api`, or none (usage).
std::optional<::zelk::cmds::ApprovalsCommand> approvals_line_command(std::string_view line,
                                                                     const std::string& api);

// The lines /activity prints for an activity answer (the last 30 events, oldest first).
std::string activity_lines(const nlohmann::json& answer);
// The table /tools prints for a tool-call answer.
std::string tool_lines(const nlohmann::json& answer);

// "/task", "/activity", "/tools", "/interrupt", "/approvals", "/approve <id>" and
// "/deny <id>": true when the line was one of them.
boost::asio::awaitable<bool> task_group_command(DispatchContext& ctx, std::string line);

boost::asio::awaitable<void> task_command(DispatchContext& ctx, std::string line);
boost::asio::awaitable<void> activity_command(DispatchContext& ctx, std::string line);
boost::asio::awaitable<void> tools_command(DispatchContext& ctx);
boost::asio::awaitable<void> interrupt_command(DispatchContext& ctx, std::string line);
// Parses a line that begins with "/approvals" and runs the `approvals` command.
boost::asio::awaitable<void> approvals_command(DispatchContext& ctx, std::string line);

}  // namespace zelk::cli::cmds::chat::dispatch
