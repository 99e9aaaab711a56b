#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// `zelk install-skill`: the skill file that teaches an outside coding agent (Claude Code,
// Codex CLI) to use the zelk command, installed into the tool's own folder and, for Codex,
// registered in its config.toml.
namespace zelk::cli::cmds::host_skill {

extern const std::string_view SKILL_CONTENT;

// "claude", "codex" or "all" (every provider whose folder exists); anything else is reported
// and is no error. Only file-system failures are errors.
Result<void> install_skill(std::string_view provider, bool force);
Result<void> install_for(std::string_view provider, bool force);

// $HOME/.<provider> ("/" in place of HOME when it is unset or not UTF-8).
std::filesystem::path provider_home(std::string_view provider);

// The text between "<!-- zelk-skill-version:" and the next "-->", trimmed.
std::optional<std::string> skill_version(std::string_view text);

}  // namespace zelk::cli::cmds::host_skill
