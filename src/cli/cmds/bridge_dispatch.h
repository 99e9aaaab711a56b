#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// `bridge`: one entry for the outside coding agent's permission hook and settings, the
// in-house agent framework, and the printed `zelk serve` line of an LLM driver preset.
namespace zelk::cli::cmds::bridge_dispatch {

// The value of a flag in `args`: the element after an exact match, or the rest after
// "<flag>="; the first hit wins; none without one (or when the flag is last).
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// The help text.
std::string help_text();

// Dispatches on the first word; returns the exit status (2 for no word or an unknown id).
boost::asio::awaitable<int> run(std::vector<std::string> args);

}  // namespace zelk::cli::cmds::bridge_dispatch
