/*
 * Declares the syntax of two daemon commands, tying each option to a struct member through a
 * member pointer so that parsing fills the struct directly. Nothing here contacts the daemon.
 */
#include "cli/cmds/cap_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<Capabilities> capabilities_command() {
  // The struct initializer of api and this default_text both name kDaemonUrl, so a new default has
  // to change in both places.
  return command<Capabilities>("cap")
      .hidden_alias("capabilities")
      .hidden_alias("caps")
      .about("List local daemon's registered caps (supports --json + single-id details)")
      .arg(pos("id", &Capabilities::id).help("Single capability id; omit to list all"))
      .arg(opt("json", &Capabilities::json))
      .arg(opt("api", &Capabilities::api).default_text(kDaemonUrl));
}

cli::parser::Command<VisibilityPurge> visibility_purge_command() {
  return command<VisibilityPurge>("visibility-purge")
      .about(
          "alpha.40.1: remove this daemon's caps from embed-server when visibility != public. "
          "DHT/gossipsub records expire via 24h TTL; this command handles embed-server cleanup")
      .arg(opt("api", &VisibilityPurge::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
