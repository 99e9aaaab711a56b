#pragma once

#include "cli/cmds/agent_args.h"
#include "core/result.h"

// `zelk profile`: the driver profiles of profiles.json (which program a driver kind runs,
// and with which extra environment), listed, added, removed and shown.
namespace zelk::cli::cmds::profile {

// Runs the subcommand; the value is the exit status (1 for `show` of a kind without a
// profile, after its message). Errors are those of writing the file.
Result<int> run(const zelk::cmds::ProfileCommand& command);

// Whether a variable's name suggests that its value is a secret (`show` masks those).
bool looks_secret(std::string_view name);

}  // namespace zelk::cli::cmds::profile
