#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

// The contacts book (the `contacts` table of ~/.zelk/zelk.db) and the chat's `/peers`
// command over it: list, add, cap, rename, rm and call a contact's cap through the daemon.
namespace zelk::cli::cmds::peers {

struct Contact {
  std::string peer_id;
  std::optional<std::string> alias;
  std::vector<std::string> caps;
  std::string added_at;
};

// One cap to save on a contact, with an optional note (blank: none).
struct ContactCap {
  std::string name;
  std::string meta;
};

// The table's schema.
inline constexpr std::string_view kContactsSchema =
    "CREATE TABLE IF NOT EXISTS contacts (\n"
    "                peer_id  TEXT PRIMARY KEY,\n"
    "                alias    TEXT UNIQUE,\n"
    "                caps     TEXT NOT NULL DEFAULT '[]',\n"
    "                cap_meta TEXT NOT NULL DEFAULT '{}',\n"
    "                added_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS contacts_alias ON contacts(alias);";

// zelk.db with the current contacts layout (older layouts migrated in one transaction).
Result<sqlite::Database> open_contacts_db();

// A row of (peer_id, alias, caps, added_at).
Result<Contact> contact_from_row(const sqlite::Statement& row);
// Every row of a prepared (peer_id, alias, caps, added_at) query.
Result<std::vector<Contact>> collect_contacts(sqlite::Statement& stmt);

// First 4 and last 3 characters of a peer id of 8 or more bytes; else the id.
std::string short_name(std::string_view peer_id);
// First 8, "…", last 6 of an id of 19 or more bytes; else the id.
std::string display_peer_id(std::string_view peer_id);

// The contact a user means by `key`: a peer id, an alias, a short name of an alias-less
// contact, or "(no alias)" / "no alias".
Result<std::optional<Contact>> lookup_contact(sqlite::Database& db, std::string_view key);

// Saves the contact (alias, or its short name) and merges the caps into those it holds;
// the call references ("alias_cap") of every cap it holds afterwards.
Result<std::vector<std::string>> upsert_contact(std::string_view peer_id,
                                                const std::optional<std::string>& alias,
                                                const std::vector<ContactCap>& caps);
Result<std::vector<std::string>> add_contact_with_cap(std::string_view peer_id,
                                                      std::string_view cap);

Result<void> update_caps(sqlite::Database& db, std::string_view peer_id,
                         const std::vector<std::string>& caps);
std::vector<std::string> format_call_refs(std::string_view name,
                                          const std::vector<std::string>& caps);

// --- /peers -------------------------------------------------------------------------------

struct PeersAdd {
  std::string peer_id;
  std::optional<std::string> alias;
  std::optional<std::string> cap;
};
struct PeersCap {
  std::string name;
  std::string cap;
};
struct PeersRename {
  std::string old_name;
  std::string new_name;
};
struct PeersList {};
struct PeersRm {
  std::string name;
  std::optional<std::string> cap;
};
struct PeersCall {
  std::string reference;
  std::string input = "{}";
  std::string api;
  std::optional<std::string> cap;
  std::uint64_t timeout = 900;
  bool stream = false;
};
using PeersCmd = std::variant<PeersAdd, PeersCap, PeersRename, PeersList, PeersRm, PeersCall>;

Result<void> run(const PeersCmd& cmd);

// The words after `/peers` as one command; an error holds the usage line.
Result<PeersCmd> parse_slash(std::string_view rest, std::string_view api);

// `/peers <rest>` of the REPL or the chat: parses, runs and prints a failure as
// "Error: ..." on standard error. Returns 0 on success, 1 on failure.
int slash(std::string_view rest, std::string_view api);

}  // namespace zelk::cli::cmds::peers
