#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "protocol/chat_call.h"

// The chat's workspace snapshot: the files of one trusted directory, sent with a cap call
// so that the remote agent can work on them, under ignore rules and a fixed denylist of
// secrets, tool state, dependencies and build output.
namespace zelk::cli::cmds::chat {

using protocol::WorkspaceSnapshot;
using protocol::WorkspaceSnapshotFile;

// One line of .gitignore or .zelkignore.
struct IgnoreRule {
  std::string pattern;  // never empty; a trailing "/" marks a directory rule
  bool negated = false;
};

// The rules of .gitignore, then .zelkignore, in the root. A missing file gives none; one
// that cannot be read as UTF-8 text fails.
Result<std::vector<IgnoreRule>> load_ignore_rules(const std::filesystem::path& root);
// The rules of one file's text.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);
// Whether a relative path is left out (the denylist first, then the last matching rule).
bool is_ignored(std::string_view rel, const std::vector<IgnoreRule>& rules);
// Whether the fixed denylist covers a relative path.
bool is_denied_path(std::string_view rel);
// Whether a dry-run counts the path as a sensitive hit.
bool is_sensitive_path(std::string_view rel);
// Whether a negated rule names something inside an ignored directory.
bool reopens_ignored_dir(std::string_view rel, const std::vector<IgnoreRule>& rules);
// `?` one character, `*` any run (including "/"); case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The snapshot of a root directory (listed by git when it can, else walked).
Result<WorkspaceSnapshot> build_workspace_snapshot(const std::filesystem::path& root);
// The canonical root and its snapshot.
Result<std::pair<std::filesystem::path, WorkspaceSnapshot>> snapshot_workspace_at(
    const std::filesystem::path& path);
// The walk used when git cannot list the files.
Result<void> collect_workspace_files(const std::filesystem::path& root,
                                     const std::filesystem::path& dir,
                                     std::set<std::filesystem::path>& files,
                                     const std::vector<IgnoreRule>& rules);
// The dry-run walk: the paths the rules leave out and those that hit the sensitive list.
Result<void> walk_workspace(const std::filesystem::path& root, const std::filesystem::path& dir,
                            const std::vector<IgnoreRule>& rules, std::set<std::string>& ignored,
                            std::set<std::string>& sensitive);

// The three limits, read from the environment at each build.
struct WorkspaceLimits {
  std::uint64_t max_files = 4000;
  std::uint64_t max_file_bytes = 2097152;
  std::uint64_t max_bytes = 16777216;
};
WorkspaceLimits workspace_limits();

}  // namespace zelk::cli::cmds::chat
