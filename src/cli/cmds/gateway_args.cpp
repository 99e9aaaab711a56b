/*
 * Builds the parser for the gateway command by binding arguments to members of the argument
 * structs. The three subcommands all write to the one variant member Gateway::command, so the
 * alternative it holds afterwards tells which of them was typed.
 */
#include "cli/cmds/gateway_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// A subcommand is required because a default-built Gateway already holds GatewayAdd, the variant's
// first alternative, and a bare `gateway` could pass for an add with an empty platform. The
// env_pairs option is typed as --env through long_name.
cli::parser::Command<Gateway> gateway_command() {
  return command<Gateway>("gateway")
      .hidden()
      .about("IM gateway management (Telegram/Discord/...); advanced")
      .subcommand_required()
      .subcommand(
          &Gateway::command,
          command<GatewayAdd>("add")
              .about("Register a gateway. Example: zelk gateway add telegram --env "
                     "TELEGRAM_BOT_TOKEN=123:abc")
              .arg(pos("platform", &GatewayAdd::platform)
                       .help("Platform id (telegram / slack / discord / …) — maps to the npm "
                             "package suffix"))
              .arg(
                  opt("name", &GatewayAdd::name).help("Optional name; defaults to the platform id"))
              .arg(opt("env_pairs", &GatewayAdd::env_pairs)
                       .long_name("env")
                       .value_name("KEY=VAL")
                       .help("Repeatable. Example: `--env KEY=VAL`"))
              .arg(opt("force", &GatewayAdd::force)
                       .help("Overwrite an existing entry with the same name")))
      .subcommand(&Gateway::command,
                  command<GatewayList>("list").about("List all registered gateways"))
      .subcommand(
          &Gateway::command,
          command<GatewayRemove>("remove")
              .about("Remove a gateway")
              .arg(pos("name", &GatewayRemove::name).help("Gateway name (not the platform)")));
}

}  // namespace zelk::cmds
