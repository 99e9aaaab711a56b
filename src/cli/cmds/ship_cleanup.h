#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/ship.h"

// The clean-up after a release run that moved `latest`: `cargo clean --profile dev` in the
// source workspace to free target/debug, unless a build seems to be running (files open
// under it, the package cache's lock held, a live cargo process). It reports what it did and
// never fails the release run.
namespace zelk::cli::cmds::ship {

// The hook, starting the workspace search at the program's own source directory.
void post_cleanup(const ShipPlan& plan);
// The same from another start directory.
void post_cleanup_from(const ShipPlan& plan, const std::filesystem::path& start);

// The first of `start` and its five nearest ancestors holding a Cargo.toml that declares a
// workspace.
std::optional<std::filesystem::path> find_workspace_root(const std::filesystem::path& start);

// The total size of the files below a directory, links not followed; 0 when it cannot be
// listed. `dir_size` measures on a worker thread and counts a failed measurement as 0.
std::uint64_t dir_size_walk(const std::filesystem::path& dir);
std::uint64_t dir_size(const std::filesystem::path& dir);

// Whether another process holds an exclusive lock on the file (never creates it).
bool package_cache_locked(const std::filesystem::path& file);

// The process ids in the output of `lsof -Fp`.
std::vector<std::uint32_t> lsof_pids(std::string_view output);

// "512 B", "1.50 KB", ... up to "PB".
std::string format_size(std::uint64_t bytes);

}  // namespace zelk::cli::cmds::ship
