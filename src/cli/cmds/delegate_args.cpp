/*
 * Describes the `delegate` command line to the parser, binding each option to the Delegate member
 * it fills. The default texts for input, k and api repeat the initial values in the struct, so a
 * change to one needs the same change to the other.
 */
#include "cli/cmds/delegate_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

// `role` is the only option marked required. When --input is left out its text is `{}`, which
// parse_input reads as an empty JSON object and not as a prompt, so the call then carries no
// prompt member.
cli::parser::Command<Delegate> delegate_command() {
  return command<Delegate>("delegate")
      .about(
          "alpha.28: agent-driven delegation. Resolves an NL role description to a peer + cap via "
          "/find, then dispatches via /call. Prints task_id so you can `zelk status <id>` to see "
          "the tree")
      .arg(opt("role", &Delegate::role).required())
      .arg(opt("input", &Delegate::input)
               .default_text("{}")
               .help("Capability input. JSON object preferred; bare strings become {\"prompt\": "
                     "\"...\"} (matches the claude/codex bridge convention)"))
      .arg(opt("session", &Delegate::session)
               .help("Resume an existing session id (multi-turn caps)"))
      .arg(opt("different_from", &Delegate::different_from)
               .help("Skip these peerIds / cap-ids when picking a candidate. Repeatable: "
                     "--different-from peer-a --different-from cap-b"))
      .arg(opt("parent_task_id", &Delegate::parent_task_id)
               .help("Stitch into an existing task tree as a child of this id"))
      .arg(opt("k", &Delegate::k).count().default_text("8").help("Candidate count for /find"))
      .arg(opt("min_similarity", &Delegate::min_similarity)
               .help("Reject candidates below this cosine similarity (0..1)"))
      .arg(opt("json", &Delegate::json).help("JSON output instead of human-readable"))
      .arg(opt("api", &Delegate::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
