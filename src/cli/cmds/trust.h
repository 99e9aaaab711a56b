#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace zelk::cmds {
struct Trust;
}

// The trust list: the owners (by key fingerprint, "zelk1...") and peers (by peer id) that
// the user of this node trusts. It lives in the table `trust` of zelk.db; the older file
// trust.json is read only while the database or its trust table is missing (or unreadable),
// and its entries pass
// into the database at the first save. The `trust` command and the MCP server's trust tools
// share the load and save below.
namespace zelk::cli::cmds::trust {

// One trusted owner (by key fingerprint) or peer (by peer id).
struct TrustEntry {
  std::string id;
  std::string added_at;  // RFC 3339 text, copied as stored
  std::optional<std::string> label;

  friend bool operator==(const TrustEntry&, const TrustEntry&) = default;
};
ZELK_CODEC(TrustEntry);

// Both lists in insertion order; nothing sorts them. As JSON (trust.json) both are required.
struct TrustStore {
  std::vector<TrustEntry> owners;
  std::vector<TrustEntry> peers;

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};
ZELK_CODEC(TrustStore);

// <state dir>/zelk.db and the legacy <state dir>/trust.json.
std::filesystem::path trust_db_path();
std::filesystem::path legacy_trust_json_path();

// Opens (creating when missing) the database at `path` with write-ahead journaling, a 1 s
// busy time-out and NORMAL sync, and creates the `trust` table when it is missing.
Result<sqlite::Database> open_trust_db(const std::filesystem::path& path);

// The database's rows when zelk.db exists, can be read and has a trust table (even an
// empty one), else the legacy trust.json, else an empty store. Writes nothing beyond what opening
// the database does.
Result<TrustStore> load_trust_store();

// Replaces the whole `trust` table with the store inside one transaction (creating zelk.db
// and its directory when needed), then restricts zelk.db to its owner (mode 600).
Result<void> save_trust_store(const TrustStore& store);

// Whether a target names an owner fingerprint (it begins "zelk1") rather than a peer id.
bool is_owner_fingerprint(std::string_view target);

// Adds `target` to the list its form chooses unless that list already holds it (the first
// entry, label and time are kept). Returns true when the entry is an owner fingerprint.
bool add_entry(TrustStore& store, const std::string& target,
               const std::optional<std::string>& label);
// Removes every entry with id `target` from both lists; returns how many were removed.
std::size_t remove_entry(TrustStore& store, std::string_view target);

// The `trust` command: list, add, remove. Output on standard output.
Result<void> run(const zelk::cmds::Trust& args);

}  // namespace zelk::cli::cmds::trust
