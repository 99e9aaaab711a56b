/*
 * Describes the command lines for reputation records, daemon sessions, zombie cleanup and logs.
 * For the two commands with subcommands, each nested description fills its own struct, which is
 * then stored in one shared variant member, so the alternative held tells the executing code which
 * subcommand was chosen. Commands that talk to the daemon take its base address from an `api`
 * option with a common default. Numeric and boolean default texts repeat the struct initializers
 * and must stay in step with them.
 */
#include "cli/cmds/sessions_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// All three subcommands write to the same variant member. `show` needs a peer, while the peer of
// `reset` is optional and leaving it out widens the reset to every record.
cli::parser::Command<Reputation> reputation_command() {
  // A default-built ReputationCommand already holds ReputationList, so requiring a subcommand
  // keeps a bare `reputation` from being taken for `list`.
  return command<Reputation>("reputation")
      .hidden()
      .about("Query reputation records (will fold into `zelk log reputation`)")
      .subcommand_required()
      .subcommand(&Reputation::command,
                  command<ReputationList>("list").about("List all peer reputation records"))
      .subcommand(&Reputation::command, command<ReputationShow>("show")
                                            .about("Show details for one peer")
                                            .arg(pos("peer", &ReputationShow::peer)))
      .subcommand(&Reputation::command,
                  command<ReputationReset>("reset")
                      .about("Reset reputation. No peer = wipe the entire reputation.json; pass a "
                             "peer to clear that peer only")
                      .arg(pos("peer", &ReputationReset::peer)
                               .help("Omit to wipe all (matches the TS port)")));
}

// A subcommand added here also needs an alternative in SessionsCommand and a branch in the run()
// that dispatches on it. `list` and `kill` have an `api` option because they go through the
// daemon; the other three work on local files and have none.
cli::parser::Command<Sessions> sessions_command() {
  // For `bridges`, the id and --reset combine freely: --reset alone covers all maps, with an id
  // just the matching ones. For `tail`, following is off unless asked for, so by default it prints
  // the last 50 lines and ends.
  return command<Sessions>("sessions")
      .about("Query active daemon sessions")
      .subcommand_required()
      .subcommand(&Sessions::command,
                  command<SessionsList>("list")
                      .about("List active daemon sessions (HTTP /sessions)")
                      .arg(opt("api", &SessionsList::api).default_text(kDaemonUrl)))
      .subcommand(&Sessions::command,
                  command<SessionsKill>("kill")
                      .about("Kill a session (HTTP DELETE /sessions/<id>)")
                      .arg(pos("session_id", &SessionsKill::session_id))
                      .arg(opt("api", &SessionsKill::api).default_text(kDaemonUrl)))
      .subcommand(
          &Sessions::command,
          command<SessionsBridges>("bridges")
              .about("Inspect / clear bridge-process session maps (codex/brindlex) stored "
                     "at `~/.zelk-{kind}-bridge/<id>.json`")
              .arg(pos("id", &SessionsBridges::id).help("Single bridge id; omit for an overview"))
              .arg(opt("reset", &SessionsBridges::reset)
                       .help("Delete files (no id = delete all; with id = delete that "
                             "bridge only)")))
      .subcommand(&Sessions::command,
                  command<SessionsFiles>("files")
                      .about("List all files in a session's workspace (~/.zelk/sessions/<id>/)")
                      .arg(pos("session_id", &SessionsFiles::session_id)))
      .subcommand(&Sessions::command,
                  command<SessionsTail>("tail")
                      .about("tail -f the most recent *.log in a session workspace")
                      .arg(pos("session_id", &SessionsTail::session_id))
                      .arg(opt("n", &SessionsTail::n)
                               .count()
                               .default_text("50")
                               .help("Number of lines (default 50)"))
                      .arg(opt("follow", &SessionsTail::follow)
                               .short_name('f')
                               .default_text("false")
                               .help("Keep printing new lines")));
}

// Has just the daemon address as an option; the idle limit named in the help text can't be set
// from the command line.
cli::parser::Command<CleanupZombies> cleanup_zombies_command() {
  return command<CleanupZombies>("cleanup-zombies")
      .about("Kill bridge subprocesses idle longer than 30 min (zombie cleanup)")
      .arg(opt("api", &CleanupZombies::api).default_text(kDaemonUrl));
}

// Both defaults match the Logs struct: 100 lines, and no following.
cli::parser::Command<Logs> logs_command() {
  return command<Logs>("logs")
      .hidden()
      .about("tail ~/.zelk/logs (will fold into `zelk log raw`)")
      .arg(opt("lines", &Logs::lines).count().default_text("100"))
      .arg(opt("follow", &Logs::follow).default_text("false"));
}

}  // namespace zelk::cmds
