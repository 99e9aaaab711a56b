/*
 * Builds the parser descriptions of the commands that run, start, stop, restart and inspect the
 * daemon. Each builder ties option names to members of its argument struct through member
 * pointers, so a parsed value lands directly in the field and the member's type decides what text
 * is acceptable. Defaults are given as text here and repeat the initializers in the structs, so
 * the two have to be changed together. The builders keep no state and do none of the daemon's
 * work.
 */
#include "cli/cmds/serve_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Options without a default text (bootstrap, bridge, bridge_short, bridge_desc) map to a vector or
// an optional, so leaving them out stays visible as an empty list or no value. The others carry
// the same default as the struct: api_port, for example, is "7878" here and 7878 in Serve.
cli::parser::Command<Serve> serve_command() {
  // announce and no_announce are separate fields that may not be given together. Nothing here
  // folds one into the other, so code that reads Serve has to look at both: the default of
  // announce is true even though no_announce exists to turn it off.
  return command<Serve>("serve")
      .hidden()
      .about(
          "Run the daemon foreground + register echo cap (debug). Normal users just type `zelk` "
          "(auto-starts daemon) or `zelk restart`")
      .arg(opt("port", &Serve::port).default_text("0"))
      .arg(opt("bootstrap", &Serve::bootstrap))
      .arg(opt("no_default_bootstrap", &Serve::no_default_bootstrap)
               .default_text("false")
               .help("Disable the built-in public bootstrap (same as env "
                     "ZELK_NO_DEFAULT_BOOTSTRAP=1). Without --bootstrap and without this flag, the "
                     "daemon auto-joins the tavirel bootstrap"))
      .arg(opt("mdns", &Serve::mdns)
               .default_text("true")
               .help("LAN mDNS peer discovery; default on (free on LAN, harmless on WAN)"))
      .arg(opt("api_port", &Serve::api_port)
               .default_text("7878")
               .help("Enable the HTTP admin API; default 7878, pass 0 to disable"))
      .arg(opt("bridge", &Serve::bridge)
               .help("Register a subprocess bridge cap, format: <cap-id>=<cmd> [<arg> ...]. Use "
                     "`--` to separate args (so zelk's own parser doesn't swallow them). Example: "
                     "--bridge codex=codex --bridge-mode prompt-arg"))
      .arg(opt("bridge_mode", &Serve::bridge_mode)
               .default_text("stdin-text")
               .help("Bridge input mode: stdin-json / stdin-text / prompt-arg"))
      .arg(opt("bridge_output", &Serve::bridge_output)
               .default_text("text-lines")
               .help("Bridge output format: text-lines (default, one chunk per line) / "
                     "ndjson-events (each stdout line is "
                     "`{type:\"chunk\"|\"final\",\"text\":\"...\",\"usage\":{...}}` JSON)"))
      .arg(opt("task_timeout", &Serve::task_timeout)
               .default_text("1800")
               .help("Max wall time per remote task (seconds). Default 1800 (30 min). Bump higher "
                     "for long LLM inference + multi-round tool-use"))
      .arg(opt("bridge_short", &Serve::bridge_short)
               .help("Bridge cap shortDescription (for semantic indexing / find cosine)"))
      .arg(opt("bridge_desc", &Serve::bridge_desc).help("Bridge cap full description"))
      .arg(opt("announce", &Serve::announce)
               .default_text("true")
               .help("Announce the capability to DHT + gossipsub broadcast. Default on. (Zelk is "
                     "decentralized; without announce others can't discover you. Use "
                     "--no-announce to disable.)"))
      .arg(opt("no_announce", &Serve::no_announce)
               .default_text("false")
               .conflicts_with("announce")
               .help("Disable announce (overrides the default-on behavior)"))
      .arg(opt("no_sandbox", &Serve::no_sandbox)
               .default_text("false")
               .help("Disable caller-root sandboxing (on by default). With sandbox on, each caller "
                     "sees `~/.zelk/agents/<cap>/sessions/<caller>/` as root and can't reach the "
                     "host's ~/Documents. With --no-sandbox the cap subprocess sees the whole host "
                     "fs (remote callers too — use with care)"));
}

// The trailing positional gathers the remaining words into `rest` as plain strings, so options
// meant for `zelk serve` are not declared or checked here. The command name is also a contract
// with the process that spawns this step: renaming it means changing that caller too.
cli::parser::Command<WrapperSpawnDaemon> wrapper_spawn_daemon_command() {
  return command<WrapperSpawnDaemon>("__wrapper_spawn_daemon")
      .hidden()
      .about(
          "Internal: middle-hop wrapper used by `zelk start` on Windows. Re-spawns `zelk serve "
          "<args>` detached, writes the daemon PID file, and exits immediately so the daemon's "
          "parent is already gone when the SSH session that ran `zelk start` closes. Not for "
          "human use")
      .arg(pos("rest", &WrapperSpawnDaemon::rest).trailing());
}

// task_timeout has no default text, unlike the option of the same name on `serve`. An absent value
// therefore stays distinct from an explicit 1800, and a plain `start` carries no timeout to
// persist. The words in serve_args are kept as raw strings; their meaning is settled when `serve`
// parses them.
cli::parser::Command<Start> start_command() {
  return command<Start>("start")
      .hidden()
      .about("Start daemon in background. Normal users just type `zelk` (auto-starts)")
      .arg(opt("task_timeout", &Start::task_timeout)
               .help("Persist task timeout (seconds) to ~/.zelk/config.json"))
      .arg(opt("persist", &Start::persist)
               .help("Register as a system service so the daemon auto-starts at login and is "
                     "restarted on crash. macOS launchd / Linux systemd --user (no sudo). Windows "
                     "support pending alpha.45/.46 zelk-start fix"))
      .arg(pos("serve_args", &Start::serve_args)
               .trailing()
               .help("Extra args passed through to `serve`"));
}

// Without --unpersist the flag keeps the false of its struct, so a plain `stop` does not ask for
// the service registration to be removed.
cli::parser::Command<Stop> stop_command() {
  return command<Stop>("stop")
      .about("Stop the daemon gracefully (SIGTERM → SIGKILL fallback)")
      .arg(opt("unpersist", &Stop::unpersist)
               .help("Remove the system-service registration written by `zelk start --persist`"));
}

// Takes the same optional timeout and trailing words as `start` but has no persist option. An
// empty serve_args means that the command line overrides nothing.
cli::parser::Command<Restart> restart_command() {
  return command<Restart>("restart")
      .about(
          "Restart the daemon (stop + start); reuses port / bridge config from "
          "~/.zelk/daemon.json")
      .arg(opt("task_timeout", &Restart::task_timeout)
               .help("Persist task timeout (seconds) to ~/.zelk/config.json"))
      .arg(pos("serve_args", &Restart::serve_args)
               .trailing()
               .help("Extra args passed through to `serve` (overrides daemon.json)"));
}

// No options: the Status struct is empty and serves just to tell the parser's result type apart.
cli::parser::Command<Status> status_command() {
  return command<Status>("status").about(
      "Show daemon status: PID / peerId / cap count / call stats / multiaddr");
}

// A command of its own, not to be confused with the `--bootstrap` option of `serve`, which
// collects a list of strings. It takes no arguments.
cli::parser::Command<Bootstrap> bootstrap_command() {
  return command<Bootstrap>("bootstrap")
      .hidden()
      .about("Run a bootstrap node (DHT server + Circuit Relay; infra operators only)");
}

}  // namespace zelk::cmds
