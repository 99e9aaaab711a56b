#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// Helpers of the command front's entry that the daemon shares.
namespace zelk::cli::cmds::entry {

// The model provider a cap's tool talks to, guessed from its id and command line:
// "anthropic", "codex", "openai", or none.
std::optional<std::string> infer_provider(std::string_view id, std::string_view command);

}  // namespace zelk::cli::cmds::entry

namespace zelk::cli::cmds::entry {

// Runs an outside coding agent's own browser sign-in in the foreground (`claude /login` or
// `codex login`), then checks that credentials of `provider` ("anthropic" or "openai") are
// stored where the credential proxy reads them.
Result<void> oauth_login(std::string_view provider, std::string_view tool);

}  // namespace zelk::cli::cmds::entry
