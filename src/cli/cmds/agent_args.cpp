/*
 * Builds the command-line grammar for the `agents`, `agent`, `soul` and `llm` command trees; no
 * command is carried out here. Each builder ties argument names to member pointers of an args
 * struct, so a parse ends in a filled struct that a handler can read. Nesting works the same way:
 * a parent passes its own `command` member with each child grammar, and that member receives the
 * struct of the chosen child. The larger `agent` children have their own file-local builders,
 * which `agent_command` joins into one tree. The builders keep no shared state, so they can be
 * called in any order.
 */
#include "cli/cmds/agent_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Every child is tied to the same `Agents::command` member, so one parse selects one action, and a
// new action needs a struct that this member can hold. `zelk agents add bot --description "x"`
// gives an `AgentsAdd` with `name` "bot", while leaving out `--description` is refused because
// that option is marked required. No default is declared for `cwd`, so falling back to the current
// directory is left to the handler. The same goes for `yes`: the grammar only records the flag,
// and the prompt it skips belongs to the handler.
cli::parser::Command<Agents> agents_command() {
  return command<Agents>("agents")
      .hidden()
      .about("Maintain ~/.zelk/agents.json (legacy; prefer chat `/caps` + per-cap SOUL)")
      .subcommand_required()
      .subcommand(&Agents::command, command<AgentsList>("list").hidden_alias("ls").about(
                                        "List agents from every cwd"))
      .subcommand(&Agents::command, command<AgentsShow>("show")
                                        .about("List agents for the current cwd (or a given cwd)")
                                        .arg(opt("cwd", &AgentsShow::cwd)))
      .subcommand(&Agents::command, command<AgentsAdd>("add")
                                        .about("Add an agent under the current cwd")
                                        .arg(pos("name", &AgentsAdd::name))
                                        .arg(opt("description", &AgentsAdd::description).required())
                                        .arg(opt("short", &AgentsAdd::short_))
                                        .arg(opt("cwd", &AgentsAdd::cwd)))
      .subcommand(&Agents::command, command<AgentsRemove>("remove")
                                        .hidden_alias("rm")
                                        .about("Remove an agent from the current cwd")
                                        .arg(pos("name", &AgentsRemove::name))
                                        .arg(opt("cwd", &AgentsRemove::cwd)))
      .subcommand(&Agents::command, command<AgentsClear>("clear")
                                        .about("Wipe ~/.zelk/agents.json (remove every cwd entry)")
                                        .arg(opt("yes", &AgentsClear::yes)
                                                 .short_name('y')
                                                 .help("Skip the confirmation prompt")))
      .subcommand(&Agents::command,
                  command<AgentsBundle>("bundle")
                      .about("1:1 复刻 TS `agents bundle <bundle.yml>` —— 批量起 SOUL agent 子进程")
                      .arg(pos("bundle_file", &AgentsBundle::bundle_file)));
}

namespace {

// Made where used, not as a global: a global is built in every process at start.
std::vector<std::string> agents_md_modes() {
  // Both `agent add` and `agent init` pass this list to `one_of`, so a mode added here is accepted
  // by both at once. The help text of `--agents-md-mode` in `agent add` spells the modes out by
  // hand and has to be changed along with it, as does the code that acts on the chosen mode.
  return {"manual", "ai", "skip"};
}

// `cmd` and `workflow` each name the other in `conflicts_with`, so giving both is refused
// whichever comes first. Options whose default depends on other input, such as `id`, `provider`,
// `sandbox_level` and `session_strategy`, declare no `default_text`: the handler has to see that
// they were left out in order to derive a value. `zelk agent add claude` therefore yields `kind`
// "claude", `mode` "stdin-text" and `api` set to `kDaemonUrl`, with `id` unset. No conflict is
// declared among the three `agents_md_*` options, so their precedence is also decided after
// parsing.
cli::parser::Command<AgentAdd> agent_add_command() {
  return command<AgentAdd>("add")
      .about(
          "Add an LLM driver (preset or --cmd custom). `kind` is required (codex / claude / "
          "deepseek / glm / kimi / ollama / ...); use --cmd to bypass the preset")
      .arg(pos("kind", &AgentAdd::kind)
               .help("Driver kind. Run `zelk agent drivers` for available presets. Ignored when "
                     "`--workflow` is used (the workflow file is the source of truth for the "
                     "cap's identity)"))
      .arg(opt("id", &AgentAdd::id)
               .help("Register as this cap-id (defaults to `kind`, or the workflow file's `name:` "
                     "field when `--workflow` is set)"))
      .arg(opt("cmd", &AgentAdd::cmd)
               .conflicts_with("workflow")
               .help("Custom command (overrides the preset `cmd` for the given kind). Mutually "
                     "exclusive with `--workflow`"))
      .arg(opt("workflow", &AgentAdd::workflow)
               .conflicts_with("cmd")
               .help("alpha.30: register this YAML/JSON workflow file as a single publishable "
                     "cap. The internal multi-agent DAG runs in-process via zelk-workflow's "
                     "engine. Mutually exclusive with `--cmd`"))
      .arg(opt("short", &AgentAdd::short_).help("Short description (used by semantic search)"))
      .arg(opt("mode", &AgentAdd::mode)
               .default_text("stdin-text")
               .help("Input mode: stdin-text / stdin-json / prompt-arg"))
      .arg(opt("no_auth_proxy", &AgentAdd::no_auth_proxy)
               .help("关掉 daemon 内嵌 auth-proxy. 默认对已知 LLM CLI (claude/codex/...) 自动开，"
                     "host 凭据留 daemon 内. 加这个 flag 就让子进程直接读 ~/.claude/ "
                     "等真凭据文件（远程 caller 也能 cat 到，慎用）"))
      .arg(opt("trust_caller", &AgentAdd::trust_caller)
               .help("关掉 caller-root 沙箱：子进程看到完整 host filesystem (HOME 不重写). codex "
                     "(Plus OAuth) / 没法走 auth-proxy 的 cap 用这个；本机自用 OK， 远程 caller "
                     "调进来能 cat 到你的凭据，**不要 share 给陌生人**"))
      .arg(opt("provider", &AgentAdd::provider)
               .help("强制指定 auth-proxy 上游 provider. 已知值：anthropic / openai. "
                     "不传则按 kind 自动推断（claude→anthropic, codex→openai）"))
      .arg(opt("sandbox_level", &AgentAdd::sandbox_level)
               .one_of({"L0", "L1", "L2", "L3"})
               .help("显式 sandbox level: L0/L1/L2/L3. 不传 = 默认（L0 + 自动升 L3）. "
                     "useAuthProxy=true 时只允许 L3（其它会被 register reject）"))
      .arg(opt("session_strategy", &AgentAdd::session_strategy)
               .one_of({"stateless", "proxy-mediated"})
               .help("Override session continuity strategy: stateless / proxy-mediated. Defaults "
                     "to the preset's strategy (or stateless for --cmd overrides). Use `zelk "
                     "agent strategy <id> <kind>` post-register for richer configuration "
                     "(NativeCli template fields etc.)"))
      .arg(opt("agents_md_mode", &AgentAdd::agents_md_mode)
               .one_of(agents_md_modes())
               .help("AGENTS.md onboarding mode: `manual` (write template + open $EDITOR), `ai` "
                     "(describe in plain words, LLM fills), or `skip` (0-byte placeholder, "
                     "register without boundary tags). Non-TTY default is `skip`; TTY default is "
                     "`ai`"))
      .arg(opt("agents_md_file", &AgentAdd::agents_md_file)
               .help("Use an existing AGENTS.md file (path); short-circuits the onboarding flow "
                     "entirely. Useful for templates shared across a team"))
      .arg(opt("agents_md_describe", &AgentAdd::agents_md_describe)
               .help("AI mode: skip the stdin prompt, use this string as the user's description. "
                     "Implies `--agents-md-mode ai`. Quote the whole description as one shell "
                     "arg"))
      .arg(opt("api", &AgentAdd::api).default_text(kDaemonUrl).help("Daemon HTTP API"));
}

// The cap already exists here, so its id is the positional and `kind` is only an option, whereas
// in `agent add` the positional is `kind` and the id is the option. With `zelk agent init claude`,
// `cap_id` is "claude" and `kind` stays unset; picking a preset from the cap id happens later, in
// the handler. The `agents_md_*` options mirror those of `agent add`, so a change to one set
// usually belongs in the other too.
cli::parser::Command<AgentInit> agent_init_command() {
  return command<AgentInit>("init")
      .about(
          "Author or replace the AGENTS.md for an already-registered cap. Uses the same 3-way "
          "prompt as `zelk agent add` (manual / ai / skip)")
      .arg(pos("cap_id", &AgentInit::cap_id)
               .help("Cap id to author for. Must already be registered on this daemon"))
      .arg(opt("kind", &AgentInit::kind)
               .help("Driver kind; defaults to the cap-id if it matches a preset "
                     "(claude/codex/...), otherwise falls back to the blank template"))
      .arg(opt("agents_md_mode", &AgentInit::agents_md_mode)
               .one_of(agents_md_modes())
               .help("Same flag set as `zelk agent add` — see those docs"))
      .arg(opt("agents_md_file", &AgentInit::agents_md_file))
      .arg(opt("agents_md_describe", &AgentInit::agents_md_describe))
      .arg(opt("api", &AgentInit::api).default_text(kDaemonUrl));
}

// This is a second level of nesting: for `zelk agent trust add claude <peer>`, `Agent::command`
// holds an `AgentTrust`, whose own `command` holds an `AgentTrustAdd` with `cap` "claude". The
// order of the `pos` calls is the order on the command line, so swapping `cap` and `peer` would
// silently exchange the two values, as neither is limited to a set. `api` is declared on each leaf
// rather than on `trust`, so a new leaf that talks to the daemon needs its own. The add and remove
// leaves carry the same fields, matching `set_peer_trust`, where only the `add` flag tells them
// apart.
cli::parser::Command<AgentTrust> agent_trust_command() {
  return command<AgentTrust>("trust")
      .about(
          "Per-peer trust list (whitelist callers that skip the sandbox / see real fs). "
          "团队场景：把同事 peerId 加进来，其它人保持沙箱")
      .subcommand_required()
      .subcommand(&AgentTrust::command,
                  command<AgentTrustAdd>("add")
                      .about("Add a caller peerId to <cap>'s trusted list")
                      .arg(pos("cap", &AgentTrustAdd::cap).help("Cap id (claude / codex / ...)"))
                      .arg(pos("peer", &AgentTrustAdd::peer)
                               .help("Caller peerId on the p2p network (`12D3KooW...`)"))
                      .arg(opt("api", &AgentTrustAdd::api).default_text(kDaemonUrl)))
      .subcommand(&AgentTrust::command,
                  command<AgentTrustRemove>("remove")
                      .hidden_alias("rm")
                      .about("Remove a peerId from <cap>'s trusted list")
                      .arg(pos("cap", &AgentTrustRemove::cap))
                      .arg(pos("peer", &AgentTrustRemove::peer))
                      .arg(opt("api", &AgentTrustRemove::api).default_text(kDaemonUrl)))
      .subcommand(&AgentTrust::command,
                  command<AgentTrustList>("list")
                      .hidden_alias("ls")
                      .about("List trusted peers on <cap>")
                      .arg(pos("cap", &AgentTrustList::cap))
                      .arg(opt("api", &AgentTrustList::api).default_text(kDaemonUrl)));
}

// `kind` here is the strategy, not a driver kind. Because `token_env` and `upstream_format` have
// defaults, `zelk agent strategy codex proxy-mediated` is complete as typed and yields
// "OPENAI_API_KEY" and "openai-responses". The same two values are filled in for `stateless`, so
// their presence says nothing about the chosen strategy; code must look at `kind` first. The
// accepted strategies are listed again under `--session-strategy` in `agent add`, and a new one
// has to be added in both places.
cli::parser::Command<AgentStrategy> agent_strategy_command() {
  return command<AgentStrategy>("strategy")
      .about("Switch an existing cap's session continuity strategy. Hot-reload, no restart")
      .long_about(
          "Switch an existing cap's session continuity strategy. Hot-reload, no restart.\n\n"
          "stateless              — each call independent (default). proxy-mediated         — "
          "auth-proxy mints per-call bearer; subprocess stays oblivious to sessions. Required: "
          "--token-env + --upstream-format (defaults to openai-responses).")
      .arg(pos("cap_id", &AgentStrategy::cap_id)
               .help("Existing cap id (must already be registered)"))
      .arg(pos("kind", &AgentStrategy::kind)
               .one_of({"stateless", "proxy-mediated"})
               .help("stateless / proxy-mediated"))
      .arg(opt("token_env", &AgentStrategy::token_env)
               .default_text("OPENAI_API_KEY")
               .help("ProxyMediated: env var on the subprocess to fill with the per-call bearer "
                     "(typically `OPENAI_API_KEY`)"))
      .arg(opt("upstream_format", &AgentStrategy::upstream_format)
               .one_of({"openai-responses"})
               .default_text("openai-responses")
               .help("ProxyMediated: wire shape the proxy accounts usage against"))
      .arg(opt("api", &AgentStrategy::api).default_text(kDaemonUrl));
}

}  // namespace

// The first chain's result is dropped and `c` is used again below, so this relies on `subcommand`
// changing `c` in place. A builder that returned a changed copy instead would lose every child
// added here.
cli::parser::Command<Agent> agent_command() {
  auto c = command<Agent>("agent");
  c.subcommand(&Agent::command, agent_add_command())
      .subcommand(&Agent::command, agent_init_command())
      .subcommand(&Agent::command,
                  command<AgentList>("list")
                      .hidden_alias("ls")
                      .about("List caps registered on this daemon (with source / description)")
                      .arg(opt("api", &AgentList::api).default_text(kDaemonUrl)))
      .subcommand(&Agent::command, command<AgentRemove>("remove")
                                       .hidden_alias("rm")
                                       .about("Remove a registered cap")
                                       .arg(pos("id", &AgentRemove::id))
                                       .arg(opt("api", &AgentRemove::api).default_text(kDaemonUrl)))
      .subcommand(&Agent::command,
                  command<AgentDrivers>("drivers").about(
                      "List all available driver presets (valid `kind` values for `zelk "
                      "agent add`)"))
      .subcommand(&Agent::command, agent_trust_command())
      .subcommand(&Agent::command, agent_strategy_command());
  // A bare `zelk agent` is refused during parsing, so handlers can count on `Agent::command`
  // holding a chosen child.
  return c.subcommand_required()
      .about("Hot add/remove LLM bridge cap on the daemon (prefer `zelk publish agent <kind>`)")
      .hidden();
}

// Unlike the other `api` options in these grammars, this one can also be taken from the
// environment variable `ZELK_DAEMON_URL`. A parent process can thus point its children at a daemon
// without adding an argument to each command line.
cli::parser::Command<Soul> soul_command() {
  return command<Soul>("soul")
      .hidden()
      .about("Register one SOUL agent file and keep it running until interrupted (bundle child)")
      .arg(pos("file", &Soul::file).help("The SOUL file (Markdown with a front matter)"))
      .arg(opt("api", &Soul::api)
               .default_text(kDaemonUrl)
               .env("ZELK_DAEMON_URL")
               .help("Daemon HTTP API"));
}

// The typed name is `llm`, with `profile` kept as a hidden alias, although the structs are all
// called `Profile...`. No child takes an `api` option, so these commands carry no daemon address.
// `zelk llm add claude --bin /opt/claude --env A=1 --env B=2` collects "A=1" and "B=2" in
// `ProfileAdd::env`; splitting at the equals sign is not part of the grammar. `kind` has no
// `one_of` list, so its help names examples, not the full set of accepted values.
cli::parser::Command<Profile> profile_command() {
  return command<Profile>("llm")
      .hidden_alias("profile")
      .hidden()
      .about(
          "LLM kind vault: pin per-kind binary path + env. 99% of users never need this "
          "(auto-detect handles it). Use only to override autodetect or add env")
      .subcommand_required()
      .subcommand(&Profile::command,
                  command<ProfileList>("list").hidden_alias("ls").about("List configured profiles"))
      .subcommand(
          &Profile::command,
          command<ProfileAdd>("add")
              .about("Write / overwrite a profile")
              .arg(pos("kind", &ProfileAdd::kind)
                       .help("LLM kind id (claude / codex / gemini / ollama / custom)"))
              .arg(opt("bin", &ProfileAdd::bin)
                       .required()
                       .help("Absolute path to the binary (required)"))
              .arg(opt("env", &ProfileAdd::env).help("Extra env vars, repeatable, format KEY=VAL")))
      .subcommand(&Profile::command, command<ProfileRemove>("remove")
                                         .hidden_alias("rm")
                                         .about("Remove a profile")
                                         .arg(pos("kind", &ProfileRemove::kind)))
      .subcommand(&Profile::command, command<ProfileShow>("show")
                                         .about("Print the full JSON for one profile")
                                         .arg(pos("kind", &ProfileShow::kind)));
}

}  // namespace zelk::cmds
