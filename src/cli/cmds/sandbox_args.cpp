/*
 * Describes the `sandbox` command and its option-free subcommand `check`, which the parser stores
 * as a SandboxCheck in Sandbox::command.
 */
#include "cli/cmds/sandbox_args.h"

namespace zelk::cmds {

using cli::parser::command;

cli::parser::Command<Sandbox> sandbox_command() {
  return command<Sandbox>("sandbox")
      .about("OS sandbox diagnostics: engine availability + per-cap restriction status")
      .subcommand_required()
      .subcommand(&Sandbox::command, command<SandboxCheck>("check").about(
                                         "Print engine status and per-cap restriction summary"));
}

}  // namespace zelk::cmds
