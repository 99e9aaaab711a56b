#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The caller's workspace snapshot in a call input ("__zelkWorkspaceSnapshot"): the files of
// the caller's trusted directory that the cap may work on. Both ends check it before a cap
// sees it, since the snapshot came from outside: only relative paths that stay inside the
// root and miss the denylist, content that matches its size and hash, and bounded amounts.
namespace zelk::agent::dispatch {

// What one snapshot may carry (the chat's defaults for what it sends).
struct SnapshotBounds {
  std::uint64_t max_files = 4000;
  std::uint64_t max_file_bytes = 2097152;
  std::uint64_t max_bytes = 16777216;
};

struct SnapshotCheck {
  bool present = false;  // the input carried a snapshot member
  bool removed = false;  // the member was unreadable and is gone
  std::size_t kept = 0;
  std::size_t dropped = 0;
  std::string reason;  // why the member was removed, or why the first file was dropped
};

// Whether a snapshot file path may be handed on: relative, "/"-separated, no empty, "." or
// ".." component, no backslash or control character, and not covered by the denylist.
bool snapshot_path_allowed(std::string_view rel);

// Checks the input's snapshot member in place: an unreadable snapshot (not the snapshot's
// shape, a version other than 1) is removed; files that fail a check, repeat a path or go
// beyond the bounds are dropped; permission bits are kept to 0777; `totalBytes` is summed
// again. Any other input is left alone.
SnapshotCheck check_workspace_snapshot(nlohmann::json& input, const SnapshotBounds& bounds = {});

// Whether the input carries a snapshot member.
bool carries_workspace_snapshot(const nlohmann::json& input);

// The refusal of a call whose request, snapshot included, is larger than a peer reads: names
// the request's size, the limit, the snapshot's file count and size, and how to narrow it.
std::string snapshot_too_large_text(const nlohmann::json& input, std::uint64_t request_bytes,
                                    std::uint64_t limit);

}  // namespace zelk::agent::dispatch
