/*
 * Declares the command-line grammar of `publish`, `tap` and `install`. Each public function
 * returns a Command whose arguments are bound by member pointer to the fields of the structures in
 * publish_args.h, so that parsing fills one such structure. A chosen subcommand becomes the
 * matching alternative of the variant in the `command` field of Publish or Tap. Paths, URLs and
 * driver names are carried on as plain strings: nothing here opens a file or contacts the daemon.
 * Publish may be given without a subcommand, while Tap requires one.
 */
#include "cli/cmds/publish_args.h"

#include "cli/cmds/common_args.h"
#include "cli/cmds/discovery_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

namespace {

// The long help below starts with this same sentence as a separate literal, so a change of wording
// has to be made in both.
constexpr const char* kPublishAbout =
    "Publish a capability. No subcommand = re-announce already-registered caps.";

// None of the six subcommand structures has a field for the daemon URL, which is why this text
// calls `--api` the single knob: the value stays in Publish::api and is handed on from there. The
// number of subcommands is written out by hand and has to follow add_publish_subcommands.
constexpr const char* kPublishLongAbout =
    "Publish a capability. No subcommand = re-announce already-registered caps.\n"
    "\n"
    "Six symmetric subcommands replace the six historical entrypoints\n"
    "(zelk agent add / zelk publish-mcp / zelk publish-backend /\n"
    "zelk brindlex-bridge / chat `/publish tool|agent`). Top-level\n"
    "`--api` is the single daemon URL knob; it is forwarded to every\n"
    "subcommand (incl. mcp / brindlex via $ZELK_DAEMON_URL).";

// Nothing derives this table from the declarations, so a subcommand that is added, renamed or
// reordered in add_publish_subcommands needs its row changed here too. The last example puts
// `--api` before `llm` because the option belongs to `publish` and not to the subcommand.
constexpr const char* kPublishAfterHelp =
    "Subcommands (alpha.32):\n"
    "  zelk publish llm      <kind>          LLM preset            (= zelk agent add <kind>)\n"
    "  zelk publish mcp      <target>        MCP server            (every tool → one cap)\n"
    "  zelk publish http     <url>           HTTP backend          (POST tasks as JSON)\n"
    "  zelk publish script   <cmd>           Custom subprocess     (= zelk agent add generic "
    "--cmd)\n"
    "  zelk publish workflow <yaml> [<name>] Multi-agent workflow  (= zelk agent add <name> "
    "--workflow)\n"
    "  zelk publish brindlex [<agent>]       Brindlex bridge       (reads $BRINDLEX_*)\n"
    "\n"
    "Examples:\n"
    "  zelk publish llm claude\n"
    "  zelk publish mcp \"node my-mcp.js\"\n"
    "  zelk publish http https://translate.example.com/run --id translate --description "
    "\"...\"\n"
    "  zelk publish script \"python my_agent.py\" --id myagent\n"
    "  zelk publish workflow ./flow.yaml my-flow\n"
    "  zelk publish brindlex pomvick-product --cap-id brindlex-codex\n"
    "  zelk publish --api http://192.168.1.20:7878 llm codex   # forward --api to subcmd\n"
    "\n";

// `--transport` of `publish mcp`. Its words are listed here rather than through a value-name
// specialisation of the transport type, which belongs with the older `publish-mcp`.
cli::parser::Arg<PublishMcpServer> transport_arg() {
  // One table serves both the list of accepted words and their conversion, so the two cannot drift
  // apart; a new transport needs a row here. It is static because the captureless lambda below
  // reads it after this function has returned.
  static constexpr std::pair<const char*, McpTransport> kWords[] = {
      {"stdio", McpTransport::stdio}, {"http", McpTransport::http}, {"sse", McpTransport::sse}};
  // The declaration is filled in field by field because it needs its own conversion function. The
  // caller can still chain default_text() and help() onto the result, as the `mcp` subcommand
  // does.
  cli::parser::Arg<PublishMcpServer> a;
  a.d.id = "transport";
  a.d.long_name = "transport";
  a.d.value_name = "TRANSPORT";
  a.d.kind = cli::parser::Kind::value_enum;
  a.d.action = cli::parser::Action::set;
  for (const auto& [word, value] : kWords) a.d.choices.emplace_back(word);
  // The declaration comes in as `self` and is not captured, so the conversion sees a default that
  // was set after this function returned. The target object arrives as a void pointer, and the
  // cast below is right only while this argument is attached to a command that parses into
  // PublishMcpServer.
  a.d.fill = [](const cli::parser::ArgDecl& self, cli::parser::Matches& m,
                void* obj) -> Result<void> {
    // The default is the starting point and a given value replaces it. With neither, the text
    // stays empty, matches no word and ends in the mismatch error.
    std::string text = self.default_text.value_or("");
    if (auto it = m.values.find(self.id); it != m.values.end()) {
      // When several values were collected the last one wins: for `stdio` followed by `sse` the
      // text becomes `sse`. It must be moved out before the erase, which destroys the vector it
      // lives in.
      if (!it->second.empty()) text = std::move(it->second.back());
      m.values.erase(it);
    }
    // The comparison is exact and case-sensitive: `http` sets McpTransport::http, while `HTTP`
    // falls through to the error.
    for (const auto& [word, value] : kWords) {
      if (text == word) {
        static_cast<PublishMcpServer*>(obj)->transport = value;
        return {};
      }
    }
    // Reached only when no row matched, so the transport field has not been touched by then.
    return cli::parser::detail::mismatch(self, Error("not a transport: " + text));
  };
  return a;
}

// The six subcommands of `publish`, in order.
void add_publish_subcommands(cli::parser::Command<Publish>& c) {
  // The driver kind is taken as any string, so an unknown one is not turned down by this
  // declaration. `--id` and `--short` are optional fields and stay empty when not given, which
  // lets the later code tell a missing cap id from a chosen one and fall back to the kind:
  // `publish llm claude` yields kind `claude` and no id.
  c.subcommand(&Publish::command,
               command<PublishLlm>("llm")
                   .about("Publish a local LLM driver (preset = claude/codex/ollama/...) as a "
                          "cap. Alias of `zelk agent add <kind>`")
                   .arg(pos("kind", &PublishLlm::kind)
                            .help("Driver kind. Run `zelk agent drivers` for available presets"))
                   .arg(opt("id", &PublishLlm::id)
                            .help("Register as this cap-id (defaults to "
                                  "<kind>)"))
                   .arg(opt("short", &PublishLlm::short_)
                            .help("Short description (semantic "
                                  "search)")));
  // The target is a single positional whose meaning depends on the transport, so a stdio command
  // line has to be quoted as one shell word: "node my-mcp.js" arrives whole. The default is given
  // as text because it passes through the same word table as a typed value; it agrees with the
  // initial value in PublishMcpServer.
  c.subcommand(
      &Publish::command,
      command<PublishMcpServer>("mcp")
          .about("Publish every tool from an MCP server (stdio cmd / http url / sse url)")
          .arg(transport_arg().default_text("stdio").help("MCP transport. Defaults to stdio"))
          .arg(pos("target", &PublishMcpServer::target)
                   .help("stdio=\"node my-mcp.js\" / http=\"https://...\" / "
                         "sse=\"https://...\"")));
  // The id and the description are plain strings that could not show that they were left out,
  // hence the explicit required(). The three JSON options only carry paths; the files are not read
  // during parsing. `--header` collects into a vector, so repeating it adds entries in the order
  // given. The defaults `tool` and `1` repeat the initial values in PublishHttp and have to be
  // changed together with them.
  c.subcommand(
      &Publish::command,
      command<PublishHttp>("http")
          .about("Wrap an existing HTTP backend as a cap. POSTs each task as JSON")
          .arg(pos("url", &PublishHttp::url).help("Backend URL (POST <url>)"))
          .arg(opt("id", &PublishHttp::id).required().help("Cap id to register"))
          .arg(opt("description", &PublishHttp::description)
                   .required()
                   .help("Description (semantic search)"))
          .arg(opt("short", &PublishHttp::short_).help("Short description"))
          .arg(opt("schema", &PublishHttp::schema).path().help("Input schema JSON file"))
          .arg(opt("output_schema", &PublishHttp::output_schema)
                   .path()
                   .help("Output schema JSON file"))
          .arg(opt("task_examples", &PublishHttp::task_examples)
                   .path()
                   .help("Task-examples JSON file"))
          .arg(opt("kind", &PublishHttp::kind).default_text("tool").help("Cap kind. tool / agent"))
          .arg(opt("header", &PublishHttp::header)
                   .help("Extra header (repeatable): \"Header: Value\""))
          .arg(opt("concurrency", &PublishHttp::concurrency)
                   .count()
                   .default_text("1")
                   .help("Handler concurrency cap")));
  // A command line offers no name to derive a cap id from, so `--id` is required here, unlike for
  // `llm` and `workflow`. The command is one quoted positional, flags included. The mode stays a
  // string whose words are listed only in the help text, whereas the MCP transport becomes an enum
  // while parsing.
  c.subcommand(
      &Publish::command,
      command<PublishScript>("script")
          .about("Custom subprocess as a cap. `zelk agent add generic --cmd \"<cmd>\"`")
          .arg(pos("cmd", &PublishScript::cmd).help("Command line (\"python my_agent.py --flag\")"))
          .arg(opt("id", &PublishScript::id)
                   .required()
                   .help("Cap id to register (required for custom scripts)"))
          .arg(opt("short", &PublishScript::short_).help("Short description"))
          .arg(opt("mode", &PublishScript::mode)
                   .default_text("stdin-text")
                   .help("Input mode: stdin-text / stdin-json / prompt-arg")));
  // The two positionals are told apart by their order, so `file` has to be declared before `name`.
  // The name and `--id` go into separate optional fields because they rank differently: `--id`
  // overrides everything, while the positional name is a fallback. Merging them would lose that
  // difference.
  c.subcommand(
      &Publish::command,
      command<PublishWorkflow>("workflow")
          .about("Workflow YAML/JSON file as a cap. Alias of `zelk agent add <name> --workflow "
                 "<file>`")
          .arg(pos("file", &PublishWorkflow::file).help("Path to the workflow file"))
          .arg(pos("name", &PublishWorkflow::name)
                   .help("Positional name (= old `zelk agent add <name> --workflow <yaml>`). Used "
                         "as the cap-id fallback when both `--id` and the YAML `name:` field are "
                         "absent"))
          .arg(opt("id", &PublishWorkflow::id)
                   .help("Override cap-id (highest priority; defaults to <name> or the "
                         "workflow's `name:` field)"))
          .arg(opt("short", &PublishWorkflow::short_).help("Short description")));
  // Both values are optional, and an empty field means that the environment variable named in the
  // help applies. The variables are not read here. The token has no option at all and is mentioned
  // only as a required variable.
  c.subcommand(
      &Publish::command,
      command<PublishBrindlex>("brindlex")
          .about("Bridge an Brindlex agent into Zelk. Reads BRINDLEX_* env vars (BRINDLEX_TOKEN "
                 "required); positional `agent` overrides BRINDLEX_AGENT_ID")
          .arg(pos("agent", &PublishBrindlex::agent)
                   .help("Brindlex agent id (overrides $BRINDLEX_AGENT_ID)"))
          .arg(opt("cap_id", &PublishBrindlex::cap_id)
                   .help("Cap-id to expose on the zelk network (overrides $BRINDLEX_CAP_ID)")));
}

}  // namespace

// There is deliberately no subcommand_required() call: a bare `zelk publish` is valid and leaves
// Publish::command empty, which selects the report.
cli::parser::Command<Publish> publish_command() {
  auto c = command<Publish>("publish")
               .about(kPublishAbout)
               .long_about(kPublishLongAbout)
               .after_help(kPublishAfterHelp);
  // The subcommands are added to the local command in place, through a reference, before the
  // options of `publish` itself follow.
  add_publish_subcommands(c);
  // `--api` and `--embed` belong to `publish` itself: they stand before the subcommand name.
  c.arg(opt("api", &Publish::api)
            .default_text(kDaemonUrl)
            .help("Daemon HTTP API (forwarded to every subcommand)"))
      .arg(opt("embed", &Publish::embed).default_text(kEmbedServiceUrl));
  return c;
}

// Unlike Publish, Tap holds its variant directly and not in an optional, and a default-constructed
// Tap already contains a TapAdd with an empty URL. Requiring a subcommand keeps a bare `zelk tap`
// from being taken for that. A new subcommand needs its structure in TapCommand as well.
cli::parser::Command<Tap> tap_command() {
  // An omitted name means something different in each place. `init` fills in `local` as a default,
  // so its field always has a text, while `update` and `push` leave an optional empty to stand for
  // every tap and for the configured local tap. Giving those two a default text would remove that
  // meaning. `remove` and `list` are hidden aliases that yield the same structures as `rm` and
  // `ls`.
  return command<Tap>("tap")
      .about(
          "alpha.35: third-party manifest repositories (homebrew-style taps). `zelk tap add "
          "<git-url>` clones a repo into ~/.zelk/taps/<name>/; `zelk install <id>` then scans "
          "every installed tap for a manifest. Adding a new LLM = PR to a tap repo, no zelk "
          "source change needed")
      .subcommand_required()
      .subcommand(&Tap::command,
                  command<TapAdd>("add")
                      .about("Clone a third-party tap repo into ~/.zelk/taps/<name>/. Name "
                             "defaults to the repo basename (strips `.git`)")
                      .arg(pos("url", &TapAdd::url).help("Git URL (https / ssh / local path)"))
                      .arg(opt("name", &TapAdd::name)
                               .help("Override the local directory name (default = repo "
                                     "basename)")))
      .subcommand(&Tap::command, command<TapRm>("rm")
                                     .hidden_alias("remove")
                                     .about("Remove a tap by name (deletes its local clone)")
                                     .arg(pos("name", &TapRm::name)))
      .subcommand(&Tap::command,
                  command<TapLs>("ls").hidden_alias("list").about(
                      "List installed taps + their source URLs. On first run, auto-installs the "
                      "official `tavirel` tap (best-effort: failure prints a warning)"))
      .subcommand(&Tap::command,
                  command<TapUpdate>("update")
                      .about("`git pull` an installed tap. Without args updates every tap")
                      .arg(pos("name", &TapUpdate::name)))
      .subcommand(
          &Tap::command,
          command<TapInit>("init")
              .about("alpha.36: create an empty local tap (git working tree) under "
                     "~/.zelk/taps/<name>/ and mark it as the user's \"local tap\" (`zelk "
                     "publish ...` writes manifests here). Idempotent — re-running just resets "
                     "the pointer to <name>")
              .arg(pos("name", &TapInit::name)
                       .default_text("local")
                       .help("Local tap name (default: \"local\")")))
      .subcommand(
          &Tap::command,
          command<TapRemote>("remote")
              .about("alpha.36: set the git remote URL for a local tap. Idempotent — "
                     "replaces an existing `origin` if already configured")
              .arg(pos("name", &TapRemote::name).help("Local tap name"))
              .arg(pos("url", &TapRemote::url).help("Git remote URL (https / ssh / file://)")))
      .subcommand(&Tap::command,
                  command<TapPush>("push")
                      .about("alpha.36: push a local tap's manifests upstream (`git push origin "
                             "HEAD`). Requires `zelk tap remote <name> <url>` first")
                      .arg(pos("name", &TapPush::name)
                               .help("Local tap name (default: the configured local tap)")));
}

// Install adds no fields of its own, so the arguments are bound through its base InstallArgs. A
// field added to InstallArgs is reachable from the command line only once it has an argument here.
cli::parser::Command<Install> install_command() {
  // `--from`, `--kind` and `--as` stay empty when not given, which stands for searching every tap,
  // searching every kind and keeping the manifest's own id. `--api` has a default text and so
  // needs no such case.
  return command<Install>("install")
      .about(
          "alpha.35: unified install entrypoint. Scans every `zelk tap` for a manifest with "
          "`meta.id = <id>` and dispatches to the matching `kind` handler (phase 1: llm). Falls "
          "back to the hardcoded preset table when no manifest matches, so `zelk install claude` "
          "works even with no taps installed")
      .arg(pos("id", &InstallArgs::id).help("Manifest id (= `meta.id` in the tap's TOML)"))
      .arg(opt("from", &InstallArgs::from)
               .help("Restrict the search to one tap (name from `zelk tap ls`)"))
      .arg(opt("kind", &InstallArgs::kind)
               .help("Restrict the search to one cap kind (llm/workflow/agent/bridge/tool). Unset "
                     "= search every kind (the common case — users type an id, we figure out "
                     "which shelf it lives on)"))
      .arg(opt("api", &InstallArgs::api).default_text(kDaemonUrl).help("Daemon HTTP API"))
      .arg(opt("as", &InstallArgs::as).help("Override the cap-id (defaults to `meta.id`)"))
      .arg(opt("from_docs", &InstallArgs::from_docs)
               .help("Phase-3 stub: synthesize a manifest from an external docs / homepage URL "
                     "using an indexer agent. Parser is wired now so workflows + automation can "
                     "plumb this argument through; implementation is deferred — a request today "
                     "bails with a \"not implemented yet\" error pointing at the issue"))
      .arg(opt("no_verify", &InstallArgs::no_verify)
               .default_text("false")
               .help("Skip post-install verification. By default, install verifies env-key "
                     "presence, static model metadata, daemon advertisement, and for LLM-like "
                     "caps a minimal smoke call when credentials are available"));
}

}  // namespace zelk::cmds
