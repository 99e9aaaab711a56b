/*
 * Declares the command-line grammar of the three task commands, binding each option or positional
 * to a member of its argument struct. Parsing fills those structs; the commands' work is done
 * elsewhere.
 */
#include "cli/cmds/ps_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// The default_text values repeat the member initialisers of Ps, so a changed default has to be
// changed in both places.
cli::parser::Command<Ps> ps_command() {
  return command<Ps>("ps")
      .about("alpha.70: list active tasks across daemon (mirrors `ps aux`)")
      .long_about(
          "alpha.70: list active tasks across daemon (mirrors `ps aux`).\n\nEach row shows task_id "
          "/ capability / peer_id / phase / age / last-activity. Useful for \"what's the daemon "
          "doing right now?\" without grepping logs.")
      .arg(opt("all", &Ps::all)
               .default_text("false")
               .help("Include terminal tasks (Completed/Failed/Cancelled) within the 5-min "
                     "retention window. Default: only active (non-terminal)"))
      .arg(opt("json", &Ps::json).default_text("false").help("Output JSON instead of a table"))
      .arg(opt("api", &Ps::api).default_text(kDaemonUrl));
}

// The id binds to a std::optional, which keeps an omitted id distinct from any given one; omission
// selects the view of the whole daemon.
cli::parser::Command<Watch> watch_command() {
  return command<Watch>("watch")
      .about("alpha.70: live task lifecycle stream")
      .long_about(
          "alpha.70: live task lifecycle stream.\n\nSubscribes to a task's SSE event stream and "
          "prints phase transitions + chunks + heartbeats as they arrive. With no task_id, watches "
          "the entire daemon (most-recent-first) and re-renders every 2s.")
      .arg(pos("id", &Watch::id).help("Optional task id. Omit to watch all tasks"))
      .arg(opt("api", &Watch::api).default_text(kDaemonUrl));
}

// Unlike the id of watch, task_id binds to a plain string, so the struct has no way to mark it as
// absent. The command also answers to "tree".
cli::parser::Command<TaskTree> task_tree_command() {
  return command<TaskTree>("task-tree")
      .alias("tree")
      .about(
          "alpha.28: show the task tree rooted at <task-id> (delegate / workflow). Pulls "
          "/tasks/<id>/tree from the daemon and renders indented. Use `zelk status` (no args) for "
          "daemon status; this one needs an id")
      .arg(pos("task_id", &TaskTree::task_id)
               .help("Root task id (delegate-minted, or workflow run-id)"))
      .arg(opt("json", &TaskTree::json))
      .arg(opt("api", &TaskTree::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
