/*
 * Declares the command line of `action`. Each of the three subcommands fills its own struct, which
 * ends up in the variant Action::command, and that type tells later code which one was chosen.
 * Option and argument names are tied to struct members here.
 */
#include "cli/cmds/action_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// The defaults for "api" and "json" also stand as member initialisers in the structs, so change
// both places together. "result" has no default and is taken as plain text; its "-" and "@FILE"
// forms are resolved by result_text when the command runs.
cli::parser::Command<Action> action_command() {
  return command<Action>("action")
      .about("User-action routing (alpha.26): list pending, manually route, complete")
      .subcommand_required()
      .subcommand(&Action::command, command<ActionList>("list")
                                        .about("List pending UserAction descriptors")
                                        .arg(opt("api", &ActionList::api).default_text(kDaemonUrl))
                                        .arg(opt("json", &ActionList::json).default_text("false")))
      .subcommand(&Action::command,
                  command<ActionRoute>("route")
                      .about("Manual override: force the next pending action to target this peer")
                      .arg(pos("peer_id", &ActionRoute::peer_id))
                      .arg(opt("api", &ActionRoute::api).default_text(kDaemonUrl)))
      .subcommand(
          &Action::command,
          command<ActionComplete>("complete")
              .about("Complete an action manually (active-device hand-off)")
              .arg(pos("action_id", &ActionComplete::action_id))
              .arg(opt("result", &ActionComplete::result)
                       .required()
                       .help("Result JSON; e.g. `'{\"kind\":\"completed\"}'`; `-` reads it from "
                             "standard "
                             "input, `@FILE` from a file (keeps a secret out of the process list)"))
              .arg(opt("api", &ActionComplete::api).default_text(kDaemonUrl)));
}

}  // namespace zelk::cmds
