#pragma once

#include <optional>
#include <string>
#include <string_view>

// Helpers of the command front's entry that the daemon shares.
namespace zelk::cli::cmds::entry {

// The model provider a cap's tool talks to, guessed from its id and command line:
// "anthropic", "codex", "openai", or none.
std::optional<std::string> infer_provider(std::string_view id, std::string_view command);

}  // namespace zelk::cli::cmds::entry
