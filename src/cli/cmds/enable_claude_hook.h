#pragma once

#include <string>
#include <vector>

#include "core/result.h"

// `bridge enable-claude-hook`: writes the outside coding agent's top-level `allowedTools` and
// `disallowedTools` lists into its settings file (by default ~/.claude/settings.json) and
// keeps every other member. The file is replaced atomically, keeps its permissions (0600
// when new), and a symlink's target is replaced rather than the link; a file whose top level
// is not a JSON object is left as it is.
namespace zelk::cli::cmds::enable_claude_hook {

// Runs over `words` (the arguments after "enable-claude-hook").
Result<void> run(const std::vector<std::string>& words);

}  // namespace zelk::cli::cmds::enable_claude_hook
