/*
 * Builds the command-line parser for `approvals` and its subcommands. Each subcommand is tied to
 * the same member, the variant Approvals::command, so after parsing the type held there tells
 * which one was typed. Options and positionals are bound through member pointers to the fields of
 * that subcommand's own struct. approvals_command() makes the empty command, has
 * add_approvals_subcommands() fill it, then sets the rule and the help text that apply to the
 * whole group.
 */
#include "cli/cmds/approvals_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Works in place on `c`, so the caller keeps the command and can go on configuring it. A new
// subcommand needs three things that agree: an argument struct, a place for it in the
// ApprovalsCommand variant, and an entry here.
void add_approvals_subcommands(cli::parser::Command<Approvals>& c) {
  // The default_text strings repeat the initial values of the struct fields (kDaemonUrl, 20,
  // false), so change both together or a parsed default and a struct built in code will differ.
  // `history` is the one entry without an `api` option, as it reads a local log. `pick` keeps
  // `target` as text because it may hold an index or a peer id, and `cap` is optional because it
  // goes with a peer id: `pick ID 2` leaves it empty, `pick ID PEER CAP` fills it.
  c.subcommand(&Approvals::command,
               command<ApprovalsList>("list")
                   .hidden_alias("ls")
                   .about("List pending approval tasks (inbound cap calls)")
                   .arg(opt("api", &ApprovalsList::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsApprove>("approve")
                      .about("Approve a pending inbound task")
                      .arg(pos("id", &ApprovalsApprove::id))
                      .arg(opt("api", &ApprovalsApprove::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsDeny>("deny")
                      .about("Deny a pending inbound task")
                      .arg(pos("id", &ApprovalsDeny::id))
                      .arg(opt("api", &ApprovalsDeny::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsPolicy>("policy")
                      .about("List caps that have an approval policy attached")
                      .arg(opt("api", &ApprovalsPolicy::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsGate>("gate")
                      .about("Turn approval on / off for a cap")
                      .arg(pos("cap", &ApprovalsGate::cap).help("cap-id"))
                      .arg(opt("off", &ApprovalsGate::off)
                               .default_text("false")
                               .help("Turn approval off (default action = on)"))
                      .arg(opt("api", &ApprovalsGate::api).default_text(kDaemonUrl)))
      .subcommand(
          &Approvals::command,
          command<ApprovalsHistory>("history")
              .about("Show persisted reverse-tool approval decisions")
              .arg(opt("limit", &ApprovalsHistory::limit)
                       .count()
                       .short_name('n')
                       .default_text("20")
                       .help("Number of recent decisions to show"))
              .arg(opt("session", &ApprovalsHistory::session).help("Filter to one session id"))
              .arg(opt("json", &ApprovalsHistory::json)
                       .help("Print JSON instead of the human-readable view")))
      .subcommand(&Approvals::command,
                  command<ApprovalsWatch>("watch")
                      .about("Tail the SSE stream of chain-delegation approvals. Interactive: each "
                             "pending → prompts the operator for accept / reject / pick alternate")
                      .arg(opt("no_prompt", &ApprovalsWatch::no_prompt)
                               .default_text("false")
                               .help("Non-interactive: just print the SSE frames, don't prompt for "
                                     "action"))
                      .arg(opt("api", &ApprovalsWatch::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsAccept>("accept")
                      .about("Accept a pending chain-call (proceeds with original peer/cap)")
                      .arg(pos("id", &ApprovalsAccept::id))
                      .arg(opt("api", &ApprovalsAccept::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsReject>("reject")
                      .about("Reject a pending chain-call (returns 403 to the delegated agent)")
                      .arg(pos("id", &ApprovalsReject::id))
                      .arg(opt("api", &ApprovalsReject::api).default_text(kDaemonUrl)))
      .subcommand(&Approvals::command,
                  command<ApprovalsPick>("pick")
                      .about("Re-route a pending chain-call to a different peer/cap")
                      .arg(pos("id", &ApprovalsPick::id))
                      .arg(pos("target", &ApprovalsPick::target)
                               .help("Either an index into the pending's alternates list (`1`, "
                                     "`2`, …) or an explicit `<peer-id> <cap-id>` pair (positional "
                                     "after id)"))
                      .arg(pos("cap", &ApprovalsPick::cap)
                               .help("Optional cap-id when `target` is a peer-id (explicit "
                                     "override mode)"))
                      .arg(opt("api", &ApprovalsPick::api).default_text(kDaemonUrl)));
}

cli::parser::Command<Approvals> approvals_command() {
  auto c = command<Approvals>("approvals");
  add_approvals_subcommands(c);
  // A bare `approvals` names no action and has to be refused; otherwise the variant would still
  // hold its default, the first alternative, and the command would look like `list`.
  return c.subcommand_required().about(
      "Human-in-the-loop approvals: list pending tasks / approve / deny / toggle the gate for a "
      "cap");
}

}  // namespace zelk::cmds
