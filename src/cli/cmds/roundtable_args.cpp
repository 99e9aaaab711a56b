/*
 * Builds the parser description of `roundtable` and its one subcommand `invoke`. Each option is
 * bound by member pointer to a field of RoundtableInvoke, and the parsed subcommand ends up in the
 * variant Roundtable::command, where the command code picks it up.
 */
#include "cli/cmds/roundtable_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

// The default texts repeat the member initialisers of RoundtableInvoke (1 round, 120 seconds, no
// JSON, kDaemonUrl), so a changed default has to be changed in both places. `session` has no
// default and is not required, so it stays an empty optional when left out, whereas a missing
// `invite` or `input` is a parse error.
cli::parser::Command<Roundtable> roundtable_command() {
  return command<Roundtable>("roundtable")
      .about(
          "Interactive terminal chat (cap roster + sticky / route / broadcast / roundtable). "
          "Non-interactive roundtable invoke (alpha.26). Fan out to N participants in parallel, "
          "optionally for multiple rounds")
      .long_about(
          "Interactive terminal chat (cap roster + sticky / route / broadcast / roundtable). "
          "Non-interactive roundtable invoke (alpha.26). Fan out to N participants in parallel, "
          "optionally for multiple rounds.\n\nExample: zelk roundtable invoke \\ --invite "
          "12D3KooW.../claude --invite self/codex \\ --rounds 2 --input \"compare your "
          "weaknesses\" --session r-1")
      .subcommand_required()
      .subcommand(&Roundtable::command,
                  command<RoundtableInvoke>("invoke")
                      .about("Fan-out invoke. Each --invite is `peerOrAddr/capId` (peer can be "
                             "`self`, a peer-id, or a full multiaddr)")
                      .arg(opt("api", &RoundtableInvoke::api).default_text(kDaemonUrl))
                      .arg(opt("invite", &RoundtableInvoke::invite)
                               .required()
                               .help("`peerSpec/capId`. Repeatable"))
                      .arg(opt("rounds", &RoundtableInvoke::rounds).default_text("1"))
                      .arg(opt("input", &RoundtableInvoke::input).required())
                      .arg(opt("session", &RoundtableInvoke::session))
                      .arg(opt("timeout_secs", &RoundtableInvoke::timeout_secs).default_text("120"))
                      .arg(opt("json", &RoundtableInvoke::json)
                               .default_text("false")
                               .help("JSON output instead of pretty-printed transcript")));
}

}  // namespace zelk::cmds
