/*
 * Declares the command lines of `call` and `task` as data for the parser. Each argument is bound
 * to a member of Call, Task or one of the task structs through a pointer to member, so a parsed
 * value has a typed place to land and no code here reads argv. call_command fills one Command
 * object step by step, while task_command chains a parent with six subcommands that share one
 * variant member. Nothing is executed or sent from here; both functions just return the finished
 * description.
 */
#include "cli/cmds/call_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<Call> call_command() {
  // Built one statement at a time on one object with room for every argument: as a single
  // chained expression each argument's temporary lived to its end (a 13 KB stack frame, fresh
  // pages of stack at every start), and the list grew by doubling, moving each argument again.
  cli::parser::Command<Call> c = command<Call>("call");
  // 17 is the number of c.arg calls below. Raise it together with a new argument: a lower figure
  // still works, but the vector then has to grow and move the arguments already stored.
  c.d.args.reserve(17);
  c.about("Dial a peer and invoke one of its caps");
  c.arg(opt("peer", &Call::peer)
            .help("Full multiaddr (including /p2p/<peerId>). Skips discovery — pick this OR "
                  "--peer-id"));
  c.arg(opt("peer_id", &Call::peer_id)
            .help("Bare peerId (12D3KooW...). The daemon resolves via peerStore + DHT. Pick "
                  "this OR --peer"));
  c.arg(opt("query", &Call::query)
            .help("Natural-language description (daemon /find). Pick this OR --peer/--peer-id"));
  c.arg(opt("cap", &Call::cap)
            .hidden_alias("capability")
            .help("Capability id (most reliable with --peer/--peer-id; optional with --query)"));
  // The default is held twice, as text here and as the initializer of Call::input. The same goes
  // for k (3), timeout (900), api, max_retries (3) and max_wait (60), so change both places
  // together, or a Call built in code will differ from one built by the parser.
  c.arg(opt("input", &Call::input)
            .default_text("{}")
            .help("Input JSON (preferred); non-JSON sent as a string"));
  c.arg(opt("k", &Call::k)
            .count()
            .default_text("3")
            .help("Candidates to try (query mode). Default 3"));
  // No default text here, because the member is an optional: an absent flag stays empty and can be
  // told apart from an explicit 0.
  c.arg(opt("threshold", &Call::threshold)
            .help("Query mode: similarity threshold (0..1); below this is skipped"));
  c.arg(opt("validate", &Call::validate)
            .help("Validate the input against the remote inputSchema locally before sending "
                  "(run find/describe first to populate the schema cache)"));
  c.arg(opt("session", &Call::session).help("Resume an existing session (multi-turn context)"));
  c.arg(opt("new_session", &Call::new_session)
            .help("Force a new session, discarding any prior context for this capability"));
  c.arg(opt("timeout", &Call::timeout)
            .default_text("900")
            .help("Overall timeout in seconds. Default 900 (15 min) — LLM inference + tool-use "
                  "can take a while; tune as needed"));
  c.arg(opt("stream", &Call::stream).help("Stream output live (daemon-side SSE /call?stream=1)"));
  c.arg(opt("async", &Call::async)
            .help("Fire-and-forget: returns a task_id immediately, the work runs in the "
                  "background. Use `zelk task get <id>` / `zelk task logs <id>` to retrieve "
                  "results. Survives client disconnect — connection lifetime is decoupled "
                  "from task lifetime"));
  c.arg(opt("api", &Call::api)
            .default_text(kDaemonUrl)
            .help("Go through the daemon HTTP rather than spinning an ephemeral client "
                  "(default behavior auto-detects a running daemon)"));
  // Retrying has two separate bounds, the number of tries here and the summed waiting time in
  // max_wait. Zero means opposite things in them: 0 retries turns retrying off, while a max_wait
  // of 0 lifts the cap.
  c.arg(opt("max_retries", &Call::max_retries)
            .default_text("3")
            .help("alpha.52: how many times to retry on 503 overload. Default 3. 0 disables "
                  "retry — the first 503 surfaces as an error"));
  c.arg(opt("max_wait", &Call::max_wait)
            .default_text("60")
            .help("alpha.52: cap on total wait time across retries, in seconds. Honors the "
                  "daemon's `Retry-After` hint per attempt, capped by this. 0 = no cap. "
                  "Default 60s"));
  // Bound to a vector, unlike the other arguments of this command, which is what lets the flag be
  // given several times.
  c.arg(opt("attach", &Call::attach)
            .path()
            .value_name("PATH")
            .help("alpha.53: attach a file to this call (repeatable). Mime type is guessed from "
                  "extension. ≤5MB ride inline (base64); larger files are sent as Reference "
                  "(callee reverse-dials over `/zelk/file/1.0.0`). Caller-side checks the file "
                  "against the cap's declared `accepts` schema when available"));
  return c;
}

// The subcommands all write to Task::command, and the alternative held there afterwards tells
// which one was chosen. A subcommand is required because a default-constructed variant already
// holds its first alternative, TaskList, so a bare `zelk task` would otherwise look the same as
// `zelk task list`. The api option is declared once on the parent and marked global instead of
// being repeated in the six subcommands.
cli::parser::Command<Task> task_command() {
  return command<Task>("task")
      .about("Manage long-running async tasks (started via `zelk call --async`)")
      .subcommand_required()
      .subcommand(&Task::command,
                  command<TaskList>("list").hidden_alias("ls").about(
                      "List recent tasks (newest first; terminal ones kept ~5 min)"))
      .subcommand(&Task::command, command<TaskGet>("get")
                                      .about("Show status + replay buffer for one task")
                                      .arg(pos("id", &TaskGet::id)))
      .subcommand(
          &Task::command,
          command<TaskWait>("wait")
              .about("Block until the task reaches a terminal state, then print the result")
              .arg(pos("id", &TaskWait::id))
              .arg(
                  opt("timeout", &TaskWait::timeout).help("Max wait in seconds. Default: forever")))
      .subcommand(&Task::command,
                  command<TaskCancel>("cancel")
                      .about("Cancel a running task (marks Cancelled + kills the subprocess)")
                      .arg(pos("id", &TaskCancel::id)))
      .subcommand(&Task::command,
                  command<TaskLogs>("logs")
                      .about("Tail live output (SSE): replays buffer then follows until terminal")
                      .arg(pos("id", &TaskLogs::id)))
      .subcommand(&Task::command,
                  command<TaskWatch>("watch")
                      .about("alpha.72 (Pelnorath merge): alias for live-lifecycle watch surface. "
                             "Same wire as `zelk watch <id>` (alpha.70 phase observability) but "
                             "reachable from the `zelk task` namespace too")
                      .arg(pos("id", &TaskWatch::id)))
      .arg(opt("api", &Task::api).default_text(kDaemonUrl).global());
}

}  // namespace zelk::cmds
