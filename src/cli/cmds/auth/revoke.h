#pragma once

#include "cli/cmds/auth_args.h"
#include "core/result.h"

// `zelk auth revoke`: withdraws one consent grant by its id through the daemon.
namespace zelk::cli::cmds::auth {

Result<void> revoke(const zelk::cmds::AuthRevokeArgs& args);

}  // namespace zelk::cli::cmds::auth
