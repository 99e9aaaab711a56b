#include "cli/cmds/trust.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <variant>

#include "cli/cmds/trust_args.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/paths.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::trust {

using codec::field;

// label is left out when absent; addedAt is the stored text, never re-formatted.
ZELK_DEFINE_STRUCT(TrustEntry, "TrustEntry", field("id", &TrustEntry::id),
                   field("addedAt", &TrustEntry::added_at), field("label", &TrustEntry::label));

ZELK_DEFINE_STRUCT(TrustStore, "TrustStore", field("owners", &TrustStore::owners),
                   field("peers", &TrustStore::peers));

namespace {

constexpr std::string_view kCreateTrustTable =
    "CREATE TABLE IF NOT EXISTS trust (kind TEXT NOT NULL, id TEXT NOT NULL, label TEXT, "
    "added_at TEXT NOT NULL, PRIMARY KEY (kind, id))";

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The rows of the trust table; none when the database has no trust table yet (the daemon
// creates zelk.db for its own tables first on an upgraded machine, and the legacy list
// must not be lost to that).
Result<std::optional<TrustStore>> load_from_db(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path, sqlite::daemon_defaults());
  if (!db) return db.error();
  auto probe = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'trust'");
  if (!probe) return probe.error();
  auto had_table = probe->step();
  if (!had_table) return had_table.error();
  // Reading creates nothing: the table comes with the first save, which takes the legacy
  // entries along.
  if (!*had_table) return std::optional<TrustStore>();
  auto stmt = db->prepare("SELECT kind, id, label, added_at FROM trust");
  if (!stmt) return stmt.error();
  TrustStore store;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    // A value of another type than the column's is a read failure, as for any reader.
    auto is_text = [&](int c) { return stmt->column_type(c) == sqlite::ColumnType::text; };
    if (!is_text(0) || !is_text(1) || !is_text(3) ||
        !(is_text(2) || stmt->column_type(2) == sqlite::ColumnType::null))
      return Error("invalid column type in table trust", Errc::invalid_data);
    TrustEntry entry;
    std::string kind = stmt->column_text(0);
    entry.id = stmt->column_text(1);
    if (stmt->column_type(2) == sqlite::ColumnType::text) entry.label = stmt->column_text(2);
    entry.added_at = stmt->column_text(3);
    if (kind == "owner")
      store.owners.push_back(std::move(entry));
    else if (kind == "peer")
      store.peers.push_back(std::move(entry));
  }
  return std::optional<TrustStore>(std::move(store));
}

Result<void> write_rows(sqlite::Database& db, const TrustStore& store) {
  ZELK_TRY(db.exec("DELETE FROM trust"));
  auto insert = db.prepare("INSERT INTO trust (kind, id, label, added_at) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return insert.error();
  auto put = [&](std::string_view kind, const TrustEntry& e) -> Result<void> {
    insert->reset();
    ZELK_TRY(insert->bind(1, kind));
    ZELK_TRY(insert->bind(2, std::string_view(e.id)));
    ZELK_TRY(insert->bind(3, e.label));
    ZELK_TRY(insert->bind(4, std::string_view(e.added_at)));
    return insert->run();
  };
  for (const TrustEntry& e : store.owners) ZELK_TRY(put("owner", e));
  for (const TrustEntry& e : store.peers) ZELK_TRY(put("peer", e));
  return {};
}

void print_block(std::string_view title, const std::vector<TrustEntry>& entries) {
  out("== " + std::string(title) + " (" + std::to_string(entries.size()) + ") ==\n");
  for (const TrustEntry& e : entries)
    out("  " + e.id + " (" + e.label.value_or("-") + ") added " + e.added_at + "\n");
}

}  // namespace

std::filesystem::path trust_db_path() {
  return core::zelk_home() / "zelk.db";
}

std::filesystem::path legacy_trust_json_path() {
  return identity::zelk_dir() / "trust.json";
}

Result<sqlite::Database> open_trust_db(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path, sqlite::daemon_defaults());
  if (!db) return db.error();
  ZELK_TRY(db->exec(kCreateTrustTable));
  return std::move(*db);
}

Result<TrustStore> load_trust_store() {
  std::filesystem::path db_path = trust_db_path();
  std::error_code ec;
  (void)std::filesystem::status(db_path, ec);
  if (!ec) {
    // A database that cannot be opened or read, or has no trust table yet, leaves the
    // decision to the legacy file.
    auto from_db = load_from_db(db_path);
    if (from_db && *from_db) return std::move(**from_db);
  }
  std::filesystem::path legacy = legacy_trust_json_path();
  (void)std::filesystem::status(legacy, ec);
  if (ec) return TrustStore{};
  auto text = read_file(legacy);
  if (!text) return text.error().context("read " + legacy.string());
  return codec::from_json<TrustStore>(*text);
}

Result<void> save_trust_store(const TrustStore& store) {
  std::filesystem::path path = trust_db_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec.value()).context("create " + path.parent_path().string());
  }
  {
    auto db = open_trust_db(path);
    if (!db) return db.error();
    auto tx = db->begin("DEFERRED");
    if (!tx) return tx.error();
    // A failing step leaves the transaction to roll back when `tx` goes.
    ZELK_TRY(write_rows(*db, store));
    ZELK_TRY(tx->commit());
  }
  ::chmod(path.c_str(), 0600);  // best effort, as the file may belong to someone else
  return {};
}

bool is_owner_fingerprint(std::string_view target) {
  return target.starts_with("zelk1");
}

bool add_entry(TrustStore& store, const std::string& target,
               const std::optional<std::string>& label) {
  std::string added_at = format_rfc3339(now_utc(), true);
  bool owner = is_owner_fingerprint(target);
  std::vector<TrustEntry>& list = owner ? store.owners : store.peers;
  bool present = false;
  for (const TrustEntry& e : list) present = present || e.id == target;
  if (!present) list.push_back(TrustEntry{target, std::move(added_at), label});
  return owner;
}

std::size_t remove_entry(TrustStore& store, std::string_view target) {
  std::size_t removed =
      std::erase_if(store.owners, [&](const TrustEntry& e) { return e.id == target; });
  removed += std::erase_if(store.peers, [&](const TrustEntry& e) { return e.id == target; });
  return removed;
}

Result<void> run(const zelk::cmds::Trust& args) {
  auto store = load_trust_store();
  if (!store) return store.error();
  if (std::holds_alternative<zelk::cmds::TrustList>(args.command)) {
    print_block("owners", store->owners);
    print_block("peers", store->peers);
    return {};
  }
  if (const auto* add = std::get_if<zelk::cmds::TrustAdd>(&args.command)) {
    bool owner = add_entry(*store, add->target, add->label);
    // Only a saved entry is reported as added.
    ZELK_TRY(save_trust_store(*store));
    out((owner ? "✅ owner fingerprint added: " : "✅ peerId added: ") + add->target + "\n");
    return {};
  }
  const auto& rm = std::get<zelk::cmds::TrustRemove>(args.command);
  std::size_t removed = remove_entry(*store, rm.target);
  if (removed == 0) {
    out("not found: " + rm.target + "\n");
    return {};
  }
  ZELK_TRY(save_trust_store(*store));
  out("✅ removed " + std::to_string(removed) + " entry\n");
  return {};
}

}  // namespace zelk::cli::cmds::trust
