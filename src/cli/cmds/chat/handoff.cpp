/*
 * Answers chat lines whose work belongs to a top-level command. One entry point runs the quota
 * display, the sandbox check and the audit query in place; the other only prints the zelk command
 * line to type, carrying over the user's own words when there are any. Both return true once a
 * line is handled, even when the command behind it failed, and false when the line is not theirs.
 */
#include "cli/cmds/chat/handoff.h"

#include "cli/cmds/audit.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/quota.h"
#include "cli/cmds/quota_args.h"
#include "cli/cmds/sandbox.h"
#include "cli/std_streams.h"

namespace zelk::cli::cmds::chat::dispatch {

namespace {

// The line without every leading occurrence of the command word, trimmed.
std::string hint_rest(std::string_view line, std::string_view word) {
  while (line.starts_with(word)) line.remove_prefix(word.size());
  return trimmed(line);
}

void log_audit(DispatchContext& ctx, std::string_view line) {
  const std::vector<std::string> w = words_of(line);
  cmds::audit::AuditFilter filter;
  // The first occurrence of the flag decides, and the next word is taken as it is, even when it is
  // itself a flag: "--task-id --session-id x" gives the task id "--session-id" and the session id
  // "x". A flag at the end of the line counts as not given.
  auto value_after = [&](std::string_view flag) -> std::optional<std::string> {
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i] == flag)
        return i + 1 < w.size() ? std::optional<std::string>(w[i + 1]) : std::nullopt;
    return std::nullopt;
  };
  filter.task_id = value_after("--task-id");
  filter.session_id = value_after("--session-id");
  if (!filter.task_id && !filter.session_id) {
    say("usage: /log audit --task-id <id> | --session-id <id>\n");
    return;
  }
  auto ran = cmds::audit::run(network::trim_base(ctx.options.api), filter, 50);
  if (!ran) say_failure(ran.error().message());
}

}  // namespace

bool quota_sandbox_log_command(DispatchContext& ctx, std::string_view line) {
  if (line == "/quota" || line == "/quota show") {
    auto shown = cmds::quota::run(std::nullopt, network::trim_base(ctx.options.api),
                                  zelk::cli::out_stream());
    zelk::cli::out_stream().flush();
    if (!shown) say_failure(shown.error().message());
    return true;
  }
  // Both prefixes end in a blank, so a bare "/quota set" does not match and the function returns
  // false for it.
  if (line.starts_with("/quota set ") || line.starts_with("/quota unset ")) {
    std::string_view cmd = line;
    while (cmd.starts_with('/')) cmd.remove_prefix(1);
    // Only the leading slashes are gone, so "/quota set a 5" is shown as "zelk quota set a 5".
    say("quota edits stay on the scriptable CLI surface:\n  zelk " + std::string(cmd) + "\n");
    return true;
  }
  if (line == "/sandbox" || line == "/sandbox check") {
    (void)cmds::sandbox::run_check();
    // Text may be waiting in the out stream or in C stdout, so both are flushed before returning.
    zelk::cli::out_stream().flush();
    std::fflush(stdout);
    return true;
  }
  // Bare "/log" and "/log audit" carry no flag, so log_audit answers them with its usage line.
  if (line == "/log" || line == "/log audit" || line.starts_with("/log audit ")) {
    log_audit(ctx, line);
    return true;
  }
  return false;
}

bool handoff_hint_command(std::string_view line) {
  if (with_args(line, "/room")) {
    const std::string rest = hint_rest(line, "/room");
    std::string out = "persistent rooms stay on the top-level CLI for now:\n";
    if (!rest.empty())
      out += "  zelk room " + rest + "\n";
    else
      out +=
          "  zelk room create --agent \"planner\" --agent \"builder\"\n"
          "  zelk room start <room-id> --detach\n"
          "  zelk room show <room-id>\n"
          "  zelk room export <room-id>\n";
    say(out);
    return true;
  }
  if (with_args(line, "/workflow")) {
    const std::string rest = hint_rest(line, "/workflow");
    std::string out = "workflow orchestration stays on the top-level CLI for now:\n";
    if (!rest.empty())
      out += "  zelk workflow " + rest + "\n";
    else
      out +=
          "  zelk workflow list\n"
          "  zelk workflow run <name-or-file>\n"
          "  zelk workflow status <run-id>\n"
          "  zelk workflow retry <run-id> --from <node>\n"
          "  zelk workflow export <run-id> --format markdown\n";
    say(out);
    return true;
  }
  if (with_rest(line, "/roundtable")) {
    // A lone "export" has no arguments to carry over, so it gets the same full example as an empty
    // rest.
    const std::string rest = hint_rest(line, "/roundtable");
    std::string out = "roundtable exports use the top-level CLI:\n";
    if (rest.empty() || rest == "export")
      out += "  zelk roundtable invoke --invite <peer/cap> --input \"...\" --export out.md\n";
    else
      out += "  zelk roundtable " + rest + "\n";
    say(out);
    return true;
  }
  return false;
}

}  // namespace zelk::cli::cmds::chat::dispatch
