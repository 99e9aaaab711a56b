/*
 * Describes the `workflow` command line to the parser: its subcommands, their arguments, defaults
 * and help texts. Each subcommand has its own argument struct, whose fields are bound through
 * member pointers, and each is attached to the same member, Workflow::command. That member is what
 * the command code later visits to pick a handler. workflow_command creates the parent command,
 * has add_workflow_subcommands fill it in, and returns it complete. Checks that depend on the
 * content of a value, such as the form of --input or --compiler, are left to the handlers.
 */
#include "cli/cmds/workflow_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Extends `c` in place and returns nothing, so the caller keeps using the same object. A new
// subcommand needs three matching parts: an argument struct that Workflow::command can hold, an
// entry in this chain, and an overload in the visitor that runs it. Every subcommand declares
// --api with kDaemonUrl as its default, so handlers read the address without handling its absence.
void add_workflow_subcommands(cli::parser::Command<Workflow>& c) {
  // The help calls --compiler required, yet it is not marked so for the parser. Leaving it out
  // therefore gets as far as parse_compiler, whose longer message explains the choices, whereas
  // `retry` marks --from with required(). The `run` target is one plain text for both a name and a
  // path, and the handler tells them apart by looking at the file system. The default of `export
  // --format` is derived from the enum value, which keeps it in step with the spelling the parser
  // uses.
  c.subcommand(
       &Workflow::command,
       command<WorkflowDo>("do")
           .about("Compile + run a workflow described in natural language, one shot")
           .long_about(
               "Compile + run a workflow described in natural language, one shot.\n\n**NL "
               "compilation is opt-in.** This command needs an LLM cap to turn `<prompt>` into a "
               "`WorkflowDef`; zelk daemon itself does not assume any local LLM. Pass "
               "`--compiler` explicitly: * `--compiler llm:local`  — picks "
               "`ZELK_WORKFLOW_COMPILER` / `ZELK_INDEXER_CAP` / `claude` / `codex` (first found "
               "locally). * `--compiler cap:<id>`   — uses the specific registered cap. For "
               "pre-authored, non-NL workflows use `zelk workflow run <file.yaml>` — that path "
               "has zero LLM dependency.")
           .arg(pos("prompt", &WorkflowDo::prompt)
                    .help("What you want the team of agents to do, in plain language"))
           .arg(opt("input", &WorkflowDo::input)
                    .help("Key=value top-level inputs (repeatable). Values are JSON if they parse "
                          "as JSON, otherwise raw strings"))
           .arg(opt("compiler", &WorkflowDo::compiler)
                    .value_name("SPEC")
                    .help("Required: who compiles NL → WorkflowDef. See command help"))
           .arg(opt("api", &WorkflowDo::api).default_text(kDaemonUrl))
           .arg(opt("json", &WorkflowDo::json)))
      .subcommand(
          &Workflow::command,
          command<WorkflowCompile>("compile")
              .about("Compile a NL request into a WorkflowDef. Use `--save <name>` to persist for "
                     "later `zelk workflow run <name>`")
              .long_about(
                  "Compile a NL request into a WorkflowDef. Use `--save <name>` to persist for "
                  "later `zelk workflow run <name>`.\n\nSame `--compiler` requirement as `zelk "
                  "workflow do` — NL → spec is the LLM-touching step.")
              .arg(pos("prompt", &WorkflowCompile::prompt))
              .arg(opt("save", &WorkflowCompile::save))
              .arg(opt("compiler", &WorkflowCompile::compiler)
                       .value_name("SPEC")
                       .help("Required: who compiles NL → WorkflowDef. See `zelk workflow do "
                             "--help`"))
              .arg(opt("api", &WorkflowCompile::api).default_text(kDaemonUrl)))
      .subcommand(&Workflow::command,
                  command<WorkflowRun>("run")
                      .about("Run a saved workflow by name (or load a local YAML/JSON file)")
                      .arg(pos("target", &WorkflowRun::target)
                               .help("Saved workflow name, or path to a YAML/JSON file"))
                      .arg(opt("input", &WorkflowRun::input))
                      .arg(opt("api", &WorkflowRun::api).default_text(kDaemonUrl))
                      .arg(opt("json", &WorkflowRun::json)))
      .subcommand(&Workflow::command,
                  command<WorkflowList>("list")
                      .about("List saved workflows")
                      .arg(opt("api", &WorkflowList::api).default_text(kDaemonUrl)))
      .subcommand(&Workflow::command,
                  command<WorkflowStatus>("status")
                      .about("Show a workflow run status (delegates to /tasks/<run-id>/tree)")
                      .arg(pos("run_id", &WorkflowStatus::run_id))
                      .arg(opt("api", &WorkflowStatus::api).default_text(kDaemonUrl))
                      .arg(opt("json", &WorkflowStatus::json)))
      .subcommand(&Workflow::command,
                  command<WorkflowTrace>("trace")
                      .about("Detailed audit of a run (raw daemon snapshot)")
                      .arg(pos("run_id", &WorkflowTrace::run_id))
                      .arg(opt("api", &WorkflowTrace::api).default_text(kDaemonUrl)))
      .subcommand(&Workflow::command,
                  command<WorkflowRetry>("retry")
                      .about("Retry a previous workflow run from one node and its descendants")
                      .arg(pos("run_id", &WorkflowRetry::run_id))
                      .arg(opt("from", &WorkflowRetry::from)
                               .required()
                               .help("Node id to reset and rerun from"))
                      .arg(opt("input", &WorkflowRetry::input)
                               .help("Optional key=value input overrides. Values are JSON if they "
                                     "parse as JSON, otherwise raw strings"))
                      .arg(opt("api", &WorkflowRetry::api).default_text(kDaemonUrl))
                      .arg(opt("json", &WorkflowRetry::json)))
      .subcommand(&Workflow::command,
                  command<WorkflowExport>("export")
                      .about("Export a workflow run trace as Markdown or HTML")
                      .arg(pos("run_id", &WorkflowExport::run_id))
                      .arg(opt("format", &WorkflowExport::format)
                               .default_text(std::string(
                                   cli::parser::value_name_of(WorkflowExportFormat::markdown))))
                      .arg(opt("output", &WorkflowExport::output).path().short_name('o'))
                      .arg(opt("api", &WorkflowExport::api).default_text(kDaemonUrl)));
}

cli::parser::Command<Workflow> workflow_command() {
  auto c = command<Workflow>("workflow");
  // Works on the local `c` through a reference, so it has to come before the return statement,
  // which hands over the finished command.
  add_workflow_subcommands(c);
  // A subcommand is demanded because the parent has no action of its own: the visitor has a
  // handler for each subcommand but none for a bare `workflow`.
  return c.subcommand_required().about(
      "alpha.28: agent-driven workflow orchestration. `zelk workflow do \"...\"` = NL → compile → "
      "run; `zelk workflow run <name>` re-runs a saved spec");
}

}  // namespace zelk::cmds
