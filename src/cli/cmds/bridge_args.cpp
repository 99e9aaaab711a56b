/*
 * Builds the option tables of the bridge commands and turns raw words into filled argument
 * structs. `bridge` itself is declared so that it keeps its words unparsed. The two sub-forms each
 * pair a command() table with a from_arg_matches() that parses against that table, then copies the
 * matches into a fresh struct. Both steps can fail, and either failure goes back to the caller in
 * the variant in place of the struct.
 */
#include "cli/cmds/bridge_args.h"

#include "cli/cmds/common_args.h"
#include "cli/parser/parse.h"

namespace zelk::cmds {

using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<Bridge> bridge_command() {
  // With no help flag of its own and a trailing positional, `bridge perm-hook --help` is kept as
  // the words "perm-hook" and "--help", so the help request can be answered by whoever parses
  // those words next.
  return cli::parser::command<Bridge>("bridge")
      .hidden()
      .no_help_flag()
      .about("One-line LLM CLI bridge (legacy; prefer `zelk publish agent <kind>`)")
      .arg(pos("rest", &Bridge::rest).trailing());
}

cli::parser::Command<PermHookArgs> PermHookArgs::command() {
  return cli::parser::command<PermHookArgs>("zelk bridge perm-hook")
      .about(
          "Forward a Claude Code PreToolUse hook stdin JSON to zelk daemon /approvals/pending and "
          "emit a permissionDecision response on stdout")
      .arg(opt("cap_id", &PermHookArgs::cap_id)
               .help("Cap ID for permission lookup (falls back to `ZELK_CAP_ID` env)"))
      .arg(
          opt("daemon", &PermHookArgs::daemon)
              .help(std::string("Daemon base URL (falls back to `ZELK_DAEMON_URL` env; default `") +
                    kDaemonUrl + "`)"))
      .arg(opt("token", &PermHookArgs::token)
               .help("Admin token for auth-gated `/approvals` API (falls back to "
                     "`ZELK_ADMIN_TOKEN` env). Required when daemon was started with "
                     "`--auth-token`; without it the daemon 401s and the hook returns `ask` "
                     "fail-safe so the operator decides via the native UI"));
}

std::variant<PermHookArgs, cli::parser::Failure> PermHookArgs::from_arg_matches(
    std::span<const std::string> argv) {
  const cli::parser::CommandDecl decl = std::move(command().d);
  // Drops the program name: {"x", "--token", "t"} leaves {"--token", "t"}. The empty case is kept
  // apart because subspan(1) on an empty span is undefined behaviour.
  std::span<const std::string> words = argv.empty() ? argv : argv.subspan(1);
  auto parsed = cli::parser::parse(decl, words);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) return std::move(*failure);
  PermHookArgs args;
  // Filling needs the same declaration that produced the matches, so decl has to outlive both
  // calls. A failure here discards the partly filled args.
  if (auto failure = cli::parser::fill(decl, std::get<cli::parser::Matches>(parsed), &args))
    return std::move(*failure);
  return args;
}

cli::parser::Command<EnableClaudeHookArgs> EnableClaudeHookArgs::command() {
  return cli::parser::command<EnableClaudeHookArgs>("zelk bridge enable-claude-hook")
      .about(
          "Write tool_policy into Claude Code ~/.claude/settings.json (opt-in; non-destructive "
          "merge)")
      .arg(opt("cap_id", &EnableClaudeHookArgs::cap_id)
               .help("Cap ID (descriptor lookup; reserved for c89 perm-hook wiring)"))
      .arg(opt("allow", &EnableClaudeHookArgs::allow)
               .help("Tools to allow (emits `allowedTools` JSON array; repeat flag)"))
      .arg(opt("disallow", &EnableClaudeHookArgs::disallow)
               .help("Tools to disallow (emits `disallowedTools` JSON array; repeat flag)"))
      .arg(opt("path", &EnableClaudeHookArgs::path)
               .path()
               .help("Override settings.json path (default `~/.claude/settings.json`)"));
}

// Takes the same route as PermHookArgs::from_arg_matches: skip the program name, parse, then fill.
// The two tables and the two member sets must stay in step, since each option is bound to its
// field by a member pointer.
std::variant<EnableClaudeHookArgs, cli::parser::Failure> EnableClaudeHookArgs::from_arg_matches(
    std::span<const std::string> argv) {
  const cli::parser::CommandDecl decl = std::move(command().d);
  std::span<const std::string> words = argv.empty() ? argv : argv.subspan(1);
  auto parsed = cli::parser::parse(decl, words);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) return std::move(*failure);
  EnableClaudeHookArgs args;
  if (auto failure = cli::parser::fill(decl, std::get<cli::parser::Matches>(parsed), &args))
    return std::move(*failure);
  return args;
}

}  // namespace zelk::cmds
