#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// `bridge perm-hook`: the PreToolUse hook of an outside coding agent. It reads the planned
// tool use on standard input, asks the local daemon's approval API whether the owner allows
// it, and writes the decision ("allow", "deny" or "ask") on standard output.
namespace zelk::cli::cmds::perm_hook {

// The decision of a daemon status: 200 allow, 403 deny, anything else ask.
std::string decision_for_status(int status);

// The hook's output line (with its line end), members in the contract's order.
std::string decision_line(const std::string& decision, const std::string& reason);

// Runs the hook over `words` (the arguments after "perm-hook") and this process's standard
// input. Never fails open: every failure (bad arguments or input, missing cap id, daemon
// down or not answering within the time limit) prints the "ask" decision with the reason
// and still succeeds, so the agent's own prompt decides. Returns the exit status.
boost::asio::awaitable<int> run(std::vector<std::string> words);

}  // namespace zelk::cli::cmds::perm_hook
