#pragma once

#include "cli/parser/command.h"

// Arguments of `init` (the interactive owner setup).
namespace zelk::cmds {

struct Init {
  bool force = false;
  bool yes = false;
};

cli::parser::Command<Init> init_command();

}  // namespace zelk::cmds
