/*
 * Builds the parsers of four discovery commands by tying each command-line argument to a member of
 * that command's argument struct through a member pointer. Positionals use pos, flags and valued
 * options use opt, and the chained calls add help, aliases and default text. Nothing is looked up
 * here; the commands read the filled structs later. Some defaults appear both as text here and as
 * member initialisers in the header, such as k = 5 for find, so change both together.
 */
#include "cli/cmds/discovery_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// The one positional serves two modes, a natural-language query or a bare peerId, so the parser
// cannot tell them apart and leaves that to the command. --pid is the long name, with --peer-id
// kept as a hidden alias.
cli::parser::Command<Find> find_command() {
  return command<Find>("find")
      .about("Semantic mesh search, or target one peer and save its visible caps to contacts")
      .arg(pos("query", &Find::query)
               .help("Natural-language query, or a bare peerId for targeted mode"))
      .arg(opt("peer_id", &Find::peer_id)
               .long_name("pid")
               .hidden_alias("peer-id")
               .help("Target a specific peerId and scan/save its visible caps"))
      .arg(opt("cap", &Find::cap)
               .help("In peer-targeted mode, only match this cap id/name. Omit to scan visible "
                     "caps"))
      .arg(opt("alias", &Find::alias)
               .help("Contact alias to save in targeted mode. Defaults to a short peer alias"))
      .arg(opt("no_save", &Find::no_save).help("Do not write targeted results to contacts"))
      .arg(opt("k", &Find::k).count().default_text("5"))
      .arg(opt("embed", &Find::embed).default_text(kEmbedServiceUrl))
      .arg(opt("threshold", &Find::threshold)
               .help("Similarity threshold (0..1). Hits below this are filtered out"))
      .arg(opt("detailed", &Find::detailed)
               .short_name('d')
               .help("Detailed mode: include full description + taskExamples"))
      .arg(opt("decentralized", &Find::decentralized)
               .help("DHT-only mode; skip the central registry"));
}

// threshold has no default text and is an optional, so a user who leaves it out stays distinct
// from one who passes 0. k is 3 here, against 5 in find.
cli::parser::Command<Cmd> cmd_command() {
  return command<Cmd>("cmd")
      .about(
          "Find a zelk subcommand by natural-language description — router-only, no daemon / no "
          "network needed. (`zelk find` runs the router too, but then also queries the network "
          "for caps; `zelk cmd` is the clean path.) Falls back to `zelk help` if nothing meets "
          "the similarity threshold")
      .arg(pos("query", &Cmd::query))
      .arg(opt("k", &Cmd::k).count().default_text("3"))
      .arg(opt("threshold", &Cmd::threshold)
               .help("Similarity threshold (0..1). Hits below this are filtered out. If *all* "
                     "commands fall below, the full help is shown instead"));
}

// The owner id is optional because its absence has a meaning of its own: list the caps of the
// user's own ownerId.
cli::parser::Command<Owner> owner_command() {
  return command<Owner>("owner")
      .about(
          "List caps grouped by owner. No arg = your own ownerId. Visibility-aware: you only see "
          "caps the publisher allowed you to receive (strangers see only `public` caps; friends "
          "see public + friends-only; `private` caps are never broadcast)")
      .arg(pos("owner_id", &Owner::owner_id).help("Owner fingerprint (zelk1…). Omit for your own"));
}

// Three arguments can carry the text to look up. resolve_query settles which one counts: the
// positional first, then --cap, then a non-empty --query.
cli::parser::Command<Describe> describe_command() {
  return command<Describe>("describe")
      .about(
          "Show a capability's full signature (input/output schema). Default path: daemon "
          "/describe → fallback to /find?detailed=1. With explicit --peer <multiaddr>: "
          "protocol-check direct lookup")
      .arg(pos("capability", &Describe::capability).help("Capability id or query (positional arg)"))
      .arg(opt("peer", &Describe::peer)
               .default_text("")
               .help("Explicit peer multiaddr (advanced path)"))
      .arg(opt("peer_id", &Describe::peer_id).help("Restrict fuzzy search to a single peerId"))
      .arg(opt("json", &Describe::json).help("JSON output"))
      .arg(opt("k", &Describe::k).count().default_text("5").help("Candidate count"))
      .arg(opt("cap", &Describe::cap).help("Legacy --cap alias"))
      .arg(opt("query", &Describe::query).default_text("").help("Legacy --query alias"));
}

}  // namespace zelk::cmds
