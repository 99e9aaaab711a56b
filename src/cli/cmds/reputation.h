#pragma once

#include <filesystem>

#include "cli/cmds/sessions_args.h"
#include "core/result.h"

// `zelk reputation`: lists, shows and clears the per-peer reputation entries of the daemon's
// own store (the `reputation` table of zelk.db, or reputation.json on nodes that keep the
// JSON form).
namespace zelk::cli::cmds::reputation {

// The store the daemon keeps: zelk.db when it exists, else reputation.json when that exists,
// else zelk.db (not created).
std::filesystem::path store_path();

Result<void> run(const zelk::cmds::ReputationCommand& command);

}  // namespace zelk::cli::cmds::reputation
