/*
 * Describes `log` and its five subcommands to the parser. Each subcommand fills a struct of its
 * own, and all of them are bound to the same variant, Log::command, so the alternative it holds
 * tells the caller which one was chosen. A new subcommand therefore needs both an alternative in
 * LogCommand and an entry here.
 */
#include "cli/cmds/log_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// A subcommand is required because a default-built variant holds its first alternative, LogCalls:
// a bare `log` would otherwise look the same as `log calls`. The text defaults, kDaemonUrl and
// "50", repeat the member initialisers of the structs, so a new default has to be written in both
// places.
cli::parser::Command<Log> log_command() {
  return command<Log>("log")
      .about(
          "Read-only history queries: calls, sessions, approvals, reputation, raw. Mutations "
          "(approve/deny, policy edits) live under `zelk approvals`")
      .subcommand_required()
      .subcommand(&Log::command,
                  command<LogCalls>("calls")
                      .about("Recent cap call audit (alias of `zelk trace`)")
                      .arg(pos("id", &LogCalls::id).help("Single call-id; omit to list latest 20"))
                      .arg(opt("json", &LogCalls::json))
                      .arg(opt("api", &LogCalls::api).default_text(kDaemonUrl)))
      .subcommand(&Log::command, command<LogSessions>("sessions")
                                     .about("Active session list (alias of `zelk sessions ls`)")
                                     .arg(opt("api", &LogSessions::api).default_text(kDaemonUrl)))
      .subcommand(
          &Log::command,
          command<LogApprovals>("approvals")
              .about("Pending approvals (read-only; use `zelk approvals approve|deny` to act)")
              .arg(opt("api", &LogApprovals::api).default_text(kDaemonUrl)))
      .subcommand(&Log::command,
                  command<LogReputation>("reputation")
                      .about("Peer reputation records (alias of `zelk reputation ls`)")
                      .arg(pos("peer", &LogReputation::peer)
                               .help("Single peer-id for details; omit to list all")))
      .subcommand(&Log::command, command<LogRaw>("raw")
                                     .about("tail ~/.zelk/logs (alias of `zelk logs`)")
                                     .arg(opt("lines", &LogRaw::lines)
                                              .count()
                                              .long_name("")
                                              .short_name('n')
                                              .default_text("50"))
                                     .arg(opt("follow", &LogRaw::follow)));
}

}  // namespace zelk::cmds
