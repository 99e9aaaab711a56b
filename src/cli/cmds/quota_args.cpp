/*
 * Builds the parser for the `quota` command, binding each option and positional to a field of the
 * argument structs. The three subcommands share one variant member, so the chosen one decides
 * which alternative the handler receives.
 */
#include "cli/cmds/quota_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// `set` leaves its three options independent, and no rule here ties a peer to a token count, so
// combinations are left to the handler. With `--peer X --daily-tokens 0` the field holds 0,
// whereas leaving the option out leaves it empty.
cli::parser::Command<Quota> quota_command() {
  return command<Quota>("quota")
      .about(
          "Per-caller daily token quota (alpha.48). Show config + live usage, or set/unset limits")
      .subcommand_required()
      .subcommand(&Quota::command, command<QuotaShow>("show").about(
                                       "Show current config + today's per-caller usage"))
      .subcommand(
          &Quota::command,
          command<QuotaSet>("set")
              .about("Set default daily token budget (applies to any caller without an "
                     "override). `zelk quota set --default 500000` Or set a per-caller override: "
                     "`zelk quota set --peer 12D3... --daily-tokens 100000` Use --daily-tokens 0 "
                     "to block a specific peer entirely (and set --default > 0)")
              .arg(opt("default", &QuotaSet::default_))
              .arg(opt("peer", &QuotaSet::peer))
              .arg(opt("daily_tokens", &QuotaSet::daily_tokens)))
      .subcommand(&Quota::command, command<QuotaUnset>("unset")
                                       .about("Remove a per-caller override (revert to default)")
                                       .arg(pos("peer", &QuotaUnset::peer)))
      .arg(opt("api", &Quota::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
