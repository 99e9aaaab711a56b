/*
 * Builds the parsers of four commands: manifest search, the backend wrapper, self-update and the
 * release pipeline. Each function chains its options onto a command description and ties every
 * option to a struct field through a member pointer, so the parser fills the struct without a
 * separate copying step. The functions share no state and do not act on the arguments. Checks
 * beyond required options and value kinds, such as which options may be combined, are left to the
 * handlers.
 */
#include "cli/cmds/release_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// The member pointers name the base SearchArgs, which works because Search derives from it and
// adds no fields. The default of 10 hits stands both here as text and in the struct as an
// initializer, so change the two together; otherwise a struct built in code would behave
// differently from a parsed one. `kind` is accepted as free text at this point, so a misspelled
// kind still parses.
cli::parser::Command<Search> search_command() {
  return command<Search>("search")
      .about(
          "alpha.35: search every installed tap's manifests by query. Substring + token-overlap "
          "scoring; daemon-free")
      .arg(pos("query", &SearchArgs::query))
      .arg(opt("kind", &SearchArgs::kind)
               .help("Restrict to one kind (`llm` / `workflow` / `agent` / `bridge` / `tool`). "
                     "Default: scan every supported kind"))
      .arg(opt("from", &SearchArgs::from).help("Restrict to one tap"))
      .arg(opt("k", &SearchArgs::k).count().default_text("10").help("Max hits to print"));
}

// Hidden from the help listing but still parsed. `id` and `description` are the required options;
// `backend` and `backend_cmd` are both optional and not tied to each other, so the handler has to
// deal with neither or both being given. `header` is bound to a vector, which lets repeated
// options add up, for example two headers give two entries in place of the last one winning. The
// defaults "tool" and "1" repeat the struct's initializers and must stay equal to them.
cli::parser::Command<PublishBackend> publish_backend_command() {
  return command<PublishBackend>("publish-backend")
      .hidden()
      .about("Wrap an HTTP backend / subprocess as a cap (use `zelk publish http` instead)")
      .arg(opt("id", &PublishBackend::id).required())
      .arg(opt("description", &PublishBackend::description).required())
      .arg(opt("short", &PublishBackend::short_))
      .arg(opt("schema", &PublishBackend::schema).path())
      .arg(opt("output_schema", &PublishBackend::output_schema).path())
      .arg(opt("task_examples", &PublishBackend::task_examples).path())
      .arg(opt("kind", &PublishBackend::kind).default_text("tool"))
      .arg(opt("daemon_url", &PublishBackend::daemon_url))
      .arg(opt("backend", &PublishBackend::backend).help("HTTP backend: task → POST <url>"))
      .arg(opt("backend_cmd", &PublishBackend::backend_cmd)
               .help("JSONL subprocess: spawn cmd, one JSON per line on stdin/stdout"))
      .arg(opt("cwd", &PublishBackend::cwd).path().help("Subprocess working directory"))
      .arg(opt("header", &PublishBackend::header)
               .help("HTTP header (repeatable): \"Header: Value\""))
      .arg(opt("concurrency", &PublishBackend::concurrency)
               .count()
               .default_text("1")
               .help("Handler concurrency cap"));
}

// The three flags are independent booleans that start false, and nothing here makes them exclude
// each other, so their precedence belongs to the handler. `registry` and `pkg` have no default
// text: they stay empty when not given, which lets the handler tell a custom value from the usual
// one.
cli::parser::Command<Update> update_command() {
  return command<Update>("update")
      .about("Check npm for a newer version; --apply to run `npm install -g` automatically")
      .arg(opt("apply", &Update::apply)
               .help("Actually run `npm install -g` (default just prints the command)"))
      .arg(opt("check", &Update::check)
               .help("alpha.76 cap E.A: force the daemon to poll npm now via `POST "
                     "/admin/auto-update/check`, then print the status snapshot"))
      .arg(opt("status", &Update::status)
               .help("alpha.76 cap E.A: print the daemon's auto-update status snapshot (`GET "
                     "/admin/auto-update`) without triggering a fresh poll"))
      .arg(opt("registry", &Update::registry).help("Custom npm registry"))
      .arg(opt("pkg", &Update::pkg).help("Custom package name (defaults to zelk)"));
}

// The two ssh targets get their defaults from this table alone: a ShipArgs built without the
// parser has empty strings there, unlike the 600 seconds, which the struct repeats. `target` has
// no default, so a run has to name its version. The gate flags arrive as plain booleans, false
// unless given; enforcing the gates they describe is the work of the pipeline, not of parsing.
cli::parser::Command<Ship> ship_command() {
  return command<Ship>("ship")
      .hidden()
      .about(
          "alpha.76 cap A.S: state-machine driven release pipeline (full test suite → cross-NAT "
          "echo → npm publish --tag next → dogfood → human gate → bump dist-tag latest). See "
          "docs/AUTO-UPDATE-DESIGN.md §8.4 / §9.3. Default surface is `--dry-run`; real exec "
          "requires a future cap landing per cap-scope decision")
      .arg(opt("target", &ShipArgs::target)
               .required()
               .help("Target version to publish (must already be the version in the workspace's "
                     "package manifest)"))
      .arg(opt("varnu_ssh", &ShipArgs::varnu_ssh)
               .default_text("zelk-varnu")
               .help("Varnu bootstrap ssh target (e.g. root@203.0.113.10)"))
      .arg(opt("hk_ssh", &ShipArgs::hk_ssh)
               .default_text("zelk-hk")
               .help("HK bootstrap ssh target (e.g. root@203.0.113.20)"))
      .arg(opt("registry", &ShipArgs::registry)
               .help("npm registry to publish to (Verdaccio in dev / dogfood, omit for real)"))
      .arg(opt("dogfood_min_secs", &ShipArgs::dogfood_min_secs)
               .default_text("600")
               .help("Minimum dogfood window seconds (floor; evidence still gates)"))
      .arg(opt("dry_run", &ShipArgs::dry_run)
               .help("Print the plan and walk the state machine without side effects"))
      .arg(opt("confirm_bump_latest", &ShipArgs::confirm_bump_latest)
               .help("Step 11 (BumpLatestTag) gate. Step 10 HUMAN GATE prints and exits unless "
                     "this flag is set; even with the flag the operator must confirm at the "
                     "terminal before the dist-tag mutation runs (per §9.3 acceptance)"))
      .arg(opt("bump_latest_boundary_override", &ShipArgs::bump_latest_boundary_override)
               .help("alpha.79 cap-A.B contingency (per ALPHA79-VERIFY-DURABILITY-DESIGN.md §1.5 "
                     "c-R REFINE-1 Option c): bypass R5 gate for the one-time alpha.78→alpha.79 "
                     "boundary upgrade where OLD daemon could not write the schema-v2 "
                     "`pending_upgrade_target` breadcrumb. Auditable: the override fact is logged "
                     "in `[step BumpLatestTag] override=true`. MUST NOT be used past the "
                     "alpha.79→alpha.80 boundary — design §1.5"));
}

}  // namespace zelk::cmds
