#pragma once

#include <variant>

#include "cli/parser/command.h"

// Arguments of `sandbox`: diagnostics of the OS sandbox engines.
namespace zelk::cmds {

struct SandboxCheck {};
using SandboxCommand = std::variant<SandboxCheck>;

struct Sandbox {
  SandboxCommand command;
};

cli::parser::Command<Sandbox> sandbox_command();

}  // namespace zelk::cmds
