#pragma once

#include <string>

#include "cli/parser/command.h"

// Arguments of `install-skill`: the skill file that teaches an outside coding agent to use
// the network.
namespace zelk::cmds {

struct InstallSkill {
  std::string provider = "all";  // "claude", "codex" or "all", not checked here
  bool force = false;
};

cli::parser::Command<InstallSkill> install_skill_command();

}  // namespace zelk::cmds
