#pragma once

#include <optional>
#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the commands over the local daemon's caps: `cap` (the list of registered
// caps) and `visibility-purge` (removal of the non-public ones from the embedding service).
namespace zelk::cmds {

struct Capabilities {
  std::optional<std::string> id;  // absent: every cap
  bool json = false;
  std::string api = kDaemonUrl;
};

struct VisibilityPurge {
  std::string api = kDaemonUrl;
};

cli::parser::Command<Capabilities> capabilities_command();
cli::parser::Command<VisibilityPurge> visibility_purge_command();

}  // namespace zelk::cmds
