#pragma once

#include <cstdint>
#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the commands that report on the local node: `share` and `doctor`.
namespace zelk::cmds {

struct Share {
  std::string api = kDaemonUrl;
};

struct Doctor {
  std::uint16_t api_port = 7878;  // 0: read the port from the daemon's state file
};

cli::parser::Command<Share> share_command();
cli::parser::Command<Doctor> doctor_command();

}  // namespace zelk::cmds
