#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "protocol/cap_entry.h"

// The local capability registry: caps.json in the state directory, the caps the owner
// registered on this machine, one BridgeCapEntry each, in file order.
//
// The file is a two-space indented JSON array with mode 600. Every change holds the
// registry's lock and replaces the file atomically; a file whose content is not a JSON array
// is copied aside (caps.json.bak) before it is written over. Reading never fails: problems
// give fewer entries and warnings on standard error.
namespace zelk::cli::caps_store {

// <state dir>/caps.json (the state directory of identity::zelk_dir).
std::filesystem::path path();

// The entries that read; elements that do not are skipped with a warning, and a retired
// `injected_history` strategy reads as stateless (with a warning; the file is not changed).
std::vector<protocol::BridgeCapEntry> load();

// Replaces the registry with `entries`.
Result<void> save(const std::vector<protocol::BridgeCapEntry>& entries);

// Replaces every entry of the same id by `entry`, which goes to the end, leaving every other
// element of the file (also those that do not read as caps) as it was; one read-modify-write
// under the registry's lock.
Result<void> add_or_update(protocol::BridgeCapEntry entry);

// One read-modify-write of the entry of `id` under the registry's lock: `change` gets the
// first entry of that id (none when the registry has none) and returns the entry that
// replaces every entry of that id at the end (other elements stay as they were), or none to
// leave the file as it is. What
// `change` returned; an error only when the file cannot be locked or written.
Result<std::optional<protocol::BridgeCapEntry>> update(
    std::string_view id, const std::function<std::optional<protocol::BridgeCapEntry>(
                             const std::optional<protocol::BridgeCapEntry>&)>& change);

// Removes every entry of this id, leaving every other element of the file (also those that
// do not read as caps) as it was; one read-modify-write under the registry's lock. Whether
// an entry went; a missing file or one that is not a JSON array is left alone.
Result<bool> remove(std::string_view id);

// The registry's text as save writes it.
std::string render(const std::vector<protocol::BridgeCapEntry>& entries);

}  // namespace zelk::cli::caps_store
