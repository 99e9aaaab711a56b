/*
 * Describes `inspect` to the parser: a subcommand is required, and its arguments land in the
 * variant Inspect::command, whose one alternative is InspectTags.
 */
#include "cli/cmds/inspect_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<Inspect> inspect_command() {
  // A further subcommand needs its own struct in the InspectCommand variant and another
  // subcommand() call here. No conflict between --refresh and --clear is declared; the inspect
  // run() refuses the pair.
  return command<Inspect>("inspect")
      .about(
          "alpha.27: inspect publish-time-derived cap metadata. Currently only `zelk inspect tags "
          "<cap-id>` (show / --refresh / --clear DerivedTags)")
      .subcommand_required()
      .subcommand(&Inspect::command,
                  command<InspectTags>("tags")
                      .about("Show / refresh / clear derived routing tags for a cap")
                      .arg(pos("cap_id", &InspectTags::cap_id)
                               .help("Capability id (the same one used by `zelk publish` / `zelk "
                                     "call`)"))
                      .arg(opt("refresh", &InspectTags::refresh)
                               .help("Re-run the indexer cap on AGENTS.md and replace tags"))
                      .arg(opt("clear", &InspectTags::clear)
                               .help("Drop the derived tag cache for this cap")));
}

}  // namespace zelk::cmds
