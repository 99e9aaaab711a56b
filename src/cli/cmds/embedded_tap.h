#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"

// The snapshot of the official tap carried inside the program: seven manifests and a README,
// unpacked as the tap `embedded` when a machine has no tap at all, so that install and
// search work offline.
namespace zelk::cli::cmds::embedded_tap {

struct SnapshotFile {
  std::string_view path;  // relative to the tap directory
  std::string_view text;
};

// The eight files, manifests first in their fixed order, the README last.
const std::vector<SnapshotFile>& snapshot();

// The number of manifests announced after unpacking.
inline constexpr int kManifestCount = 7;

// Unpacks the snapshot when <state dir>/taps holds no directory; a failure becomes a warning
// on standard error ("⚠ failed to unpack embedded tap snapshot: ...").
void ensure_unpacked();

// Writes the snapshot's files into taps/embedded (other files there stay) and registers it
// in taps.json, replacing an entry of the same name and keeping every other element as it
// is. Prints one information line on standard error.
Result<void> unpack();

}  // namespace zelk::cli::cmds::embedded_tap
