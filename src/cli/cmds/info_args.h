#pragma once

#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `info` (the raw answer of the daemon's /info route).
namespace zelk::cmds {

struct Info {
  std::string api = kDaemonUrl;
};

cli::parser::Command<Info> info_command();

}  // namespace zelk::cmds
