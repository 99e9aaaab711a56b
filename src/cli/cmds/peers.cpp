/*
 * Keeps the user's contacts in the `contacts` table of zelk.db and runs the `peers` operations on
 * them. A PeersCmd reaches run() directly or as text through slash() and parse_slash(), and run()
 * hands it to one function per operation. Each of these opens the database with
 * open_contacts_db(), which also brings the table to the current layout; add, cap, rename and call
 * then find their contact with lookup_contact(). Caps are stored as a JSON array in a text column.
 * peers_call() goes on to send a request to the daemon's HTTP API.
 */
#include "cli/cmds/peers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/find.h"
#include "cli/terminal_text.h"
#include "core/datetime.h"
#include "core/env.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::peers {

namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

// contact_from_row() reads these columns by index, so their order must not change on its own.
constexpr const char* kSelectContacts = "SELECT peer_id, alias, caps, added_at FROM contacts";

// Reads the first column of the first row; a query without rows gives 0.
Result<std::int64_t> count_of(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::int64_t{0};
  return stmt->column_int64(0);
}

// A failed query reads as 0 too, which the layout checks below take as "not there".
std::int64_t count_or_zero(sqlite::Database& db, std::string_view sql) {
  auto n = count_of(db, sql);
  return n ? *n : 0;
}

// Invalid UTF-8 in a cap name is replaced with U+FFFD; the default handler of dump() would throw.
std::string caps_json(const std::vector<std::string>& caps) {
  return nlohmann::json(caps).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts only an array made up of strings. NULL, text that does not parse or a single element of
// another type gives an empty list: ["a", 1] gives no caps, not just `a`.
std::vector<std::string> caps_from_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  std::vector<std::string> caps;
  for (const auto& v : value) {
    if (!v.is_string()) return {};
    caps.push_back(v.get<std::string>());
  }
  return caps;
}

// NULL becomes an absent value, and any type other than text is an error naming the column. SQLite
// columns can hold values of any type and would otherwise convert a number to text without notice.
Result<std::optional<std::string>> optional_text(const sqlite::Statement& row, int column,
                                                 std::string_view name) {
  const auto type = row.column_type(column);
  if (type == sqlite::ColumnType::null) return std::optional<std::string>();
  if (type != sqlite::ColumnType::text)
    return Error("invalid column type at index " + std::to_string(column) +
                 ", name: " + std::string(name));
  return std::optional<std::string>(row.column_text(column));
}

// Unlike optional_text(), this rejects NULL as well.
Result<std::string> required_text(const sqlite::Statement& row, int column, std::string_view name) {
  if (row.column_type(column) != sqlite::ColumnType::text)
    return Error("invalid column type at index " + std::to_string(column) +
                 ", name: " + std::string(name));
  return row.column_text(column);
}

struct LegacyRow {
  std::string peer_id;
  std::string cap;
  std::optional<std::string> alias;
  std::string added_at;
};

// The indexes follow the SELECT in migrate_contacts(): cap comes second and alias third, unlike in
// the current table.
Result<LegacyRow> legacy_contact_from_row(const sqlite::Statement& row) {
  LegacyRow r;
  auto peer = required_text(row, 0, "peer_id");
  if (!peer) return std::move(peer).error();
  auto cap = required_text(row, 1, "cap");
  if (!cap) return std::move(cap).error();
  auto alias = optional_text(row, 2, "alias");
  if (!alias) return std::move(alias).error();
  auto at = required_text(row, 3, "added_at");
  if (!at) return std::move(at).error();
  return LegacyRow{std::move(*peer), std::move(*cap), std::move(*alias), std::move(*at)};
}

// Moves the old one-row-per-cap layout (or nothing) to the current table. Runs inside the
// caller's transaction, so a failure leaves the old table as it was.
Result<void> migrate_contacts(sqlite::Database& db) {
  (void)db.exec(
      "DROP TABLE IF EXISTS contacts_old;\n"
      "             ALTER TABLE contacts RENAME TO contacts_old;");
  // On a new database there is no table to rename, so the statement above fails and its result is
  // dropped. The current table is created here in either case, and the check below then finds
  // nothing to copy.
  if (auto made = db.exec(kContactsSchema); !made) return made;
  if (count_or_zero(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                    "name='contacts_old'") < 1)
    return {};
  struct Grouped {
    std::optional<std::string> alias;
    std::vector<std::string> caps;
    std::string added_at;
  };
  // The map sorts by peer id, so `order` remembers the sequence in which the ids first appeared,
  // and the inserts follow it.
  std::vector<std::string> order;
  std::map<std::string, Grouped> peers;
  {
    // The inner scope ends this statement before contacts_old is dropped; SQLite refuses to drop a
    // table while a read on it is still open.
    auto stmt = db.prepare("SELECT peer_id, cap, alias, added_at FROM contacts_old");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      auto row = legacy_contact_from_row(*stmt);
      if (!row) return std::move(row).error();
      // try_emplace leaves an existing group alone. The first row of a peer sets added_at and
      // alias, and a later one supplies an alias only while there is none. Rows (P, chat, NULL)
      // and (P, code, bob) become one contact with alias bob and caps chat and code.
      auto [it, fresh] = peers.try_emplace(row->peer_id);
      if (fresh) {
        order.push_back(row->peer_id);
        it->second.added_at = row->added_at;
        it->second.alias = row->alias;
      } else if (!it->second.alias) {
        it->second.alias = row->alias;
      }
      if (std::find(it->second.caps.begin(), it->second.caps.end(), row->cap) ==
          it->second.caps.end())
        it->second.caps.push_back(row->cap);
    }
  }
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO contacts (peer_id, alias, caps, added_at)\n"
      "                     VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::move(insert).error();
  for (const auto& peer : order) {
    const Grouped& g = peers[peer];
    // The statement is reused for each peer, and SQLite accepts new bindings only after a reset.
    insert->reset();
    if (auto b = insert->bind(1, std::string_view(peer)); !b) return b;
    if (auto b = insert->bind(2, g.alias); !b) return b;
    if (auto b = insert->bind(3, std::string_view(caps_json(g.caps))); !b) return b;
    if (auto b = insert->bind(4, std::string_view(g.added_at)); !b) return b;
    if (auto r = insert->run(); !r) return r;
  }
  // The old table goes only after its contacts have been copied, within the same transaction.
  return db.exec("DROP TABLE IF EXISTS contacts_old;");
}

std::string now_text() {
  return format_rfc3339(now_utc(), true);
}

// Applied to stored and typed text before it is printed, so control characters in it do not reach
// the terminal. The color codes above are added outside of it, since they would be stripped too.
std::string safe(std::string_view text) {
  return terminal_text::strip_controls(text);
}

// The name to show and to build call references from. The short name used without an alias is one
// that lookup_contact() accepts as a key.
std::string name_of(const Contact& c) {
  return c.alias ? *c.alias : short_name(c.peer_id);
}

}  // namespace

// Opens zelk.db, creating its directory first, and uses the `caps` column as the mark of the
// current layout. With it, only the alias index is ensured; without it, the table is created or
// migrated. Either way cap_meta is checked last, so a table made before that column gets it.
Result<sqlite::Database> open_contacts_db() {
  const auto path = core::zelk_home() / "zelk.db";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message());
  auto db = sqlite::Database::open(path, {.journal_mode = "WAL", .busy_timeout_ms = 1000});
  if (!db) return std::move(db).error().context("open " + path.string());
  const char* kHasCaps = "SELECT COUNT(*) FROM pragma_table_info('contacts') WHERE name='caps'";
  if (count_or_zero(*db, kHasCaps) >= 1) {
    if (auto r = db->exec("CREATE INDEX IF NOT EXISTS contacts_alias ON contacts(alias);"); !r)
      return std::move(r).error();
  } else {
    // One writer migrates; another process that got there first leaves nothing to do.
    auto tx = db->begin("IMMEDIATE");
    if (!tx) return std::move(tx).error();
    if (count_or_zero(*db, kHasCaps) < 1)
      if (auto r = migrate_contacts(*db); !r) return std::move(r).error();
    if (auto r = tx->commit(); !r) return std::move(r).error();
  }
  // The result of the ALTER is dropped: if another process adds the column between the count and
  // the statement, the ALTER fails but the column is there.
  if (count_or_zero(*db,
                    "SELECT COUNT(*) FROM pragma_table_info('contacts') WHERE "
                    "name='cap_meta'") < 1)
    (void)db->exec("ALTER TABLE contacts ADD COLUMN cap_meta TEXT NOT NULL DEFAULT '{}'");
  return db;
}

// The row must come from a SELECT of peer_id, alias, caps, added_at in this order. A column of the
// wrong type fails the row, while caps text that is not an array of strings only gives an empty
// list.
Result<Contact> contact_from_row(const sqlite::Statement& row) {
  Contact c;
  auto peer = required_text(row, 0, "peer_id");
  if (!peer) return std::move(peer).error();
  auto alias = optional_text(row, 1, "alias");
  if (!alias) return std::move(alias).error();
  auto caps = optional_text(row, 2, "caps");
  if (!caps) return std::move(caps).error();
  auto at = required_text(row, 3, "added_at");
  if (!at) return std::move(at).error();
  return Contact{std::move(*peer), std::move(*alias), caps_from_text(*caps), std::move(*at)};
}

// One bad row fails the whole read, so callers do not get a partial list.
Result<std::vector<Contact>> collect_contacts(sqlite::Statement& stmt) {
  std::vector<Contact> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto c = contact_from_row(stmt);
    if (!c) return std::move(c).error();
    out.push_back(std::move(*c));
  }
  return out;
}

// Joins the first four and the last three bytes: `abcdefghij` gives `abcdhij`. An id under 8 bytes
// is returned whole, so the two parts cannot overlap. Different ids may share a short name.
std::string short_name(std::string_view peer_id) {
  if (peer_id.size() < 8) return std::string(peer_id);
  return std::string(peer_id.substr(0, 4)) + std::string(peer_id.substr(peer_id.size() - 3));
}

// Shows the first eight and the last six bytes around an ellipsis; an id under 19 bytes is shown
// whole. This form is for reading only, as lookup_contact() does not derive it when matching a
// key.
std::string display_peer_id(std::string_view peer_id) {
  if (peer_id.size() < 19) return std::string(peer_id);
  return std::string(peer_id.substr(0, 8)) + "…" + std::string(peer_id.substr(peer_id.size() - 6));
}

// Tries three readings of the key in turn: the words for "no alias", an exact peer id or alias,
// and last the short name of a contact without an alias. An empty optional means that nothing
// matched; an Error means a failed query or an ambiguous key.
Result<std::optional<Contact>> lookup_contact(sqlite::Database& db, std::string_view key) {
  if (key == "(no alias)" || key == "no alias") {
    auto stmt = db.prepare(std::string(kSelectContacts) + " WHERE alias IS NULL");
    if (!stmt) return std::move(stmt).error();
    auto rows = collect_contacts(*stmt);
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<Contact>();
    // Several contacts without an alias make the key ambiguous, so the call fails rather than pick
    // one.
    if (rows->size() > 1)
      return Error("多个 peer 没有 alias；请用 `zelk peers list` 里的短名（peerId 前4+后3）来指定");
    return std::optional<Contact>(std::move(rows->front()));
  }
  {
    auto stmt = db.prepare(
        "SELECT peer_id, alias, caps, added_at FROM contacts\n"
        "         WHERE peer_id = ?1 OR alias = ?1 LIMIT 1");
    if (!stmt) return std::move(stmt).error().context("lookup contact");
    if (auto b = stmt->bind(1, key); !b) return std::move(b).error().context("lookup contact");
    auto more = stmt->step();
    if (!more) return std::move(more).error().context("lookup contact");
    if (*more) {
      auto c = contact_from_row(*stmt);
      if (!c) return std::move(c).error().context("lookup contact");
      return std::optional<Contact>(std::move(*c));
    }
  }
  auto stmt = db.prepare(kSelectContacts);
  if (!stmt) return std::move(stmt).error();
  auto rows = collect_contacts(*stmt);
  if (!rows) return std::move(rows).error();
  // The short name is computed for each row because such contacts have no alias to search by. A
  // contact that has an alias does not answer to its short name here.
  for (auto& c : *rows)
    if (!c.alias && short_name(c.peer_id) == key) return std::optional<Contact>(std::move(c));
  return std::optional<Contact>();
}

// Saves a peer and returns call references for all its stored caps, not only for those passed in.
// Stored caps and notes are kept and the new ones merged into them, while added_at is set to the
// current time.
Result<std::vector<std::string>> upsert_contact(std::string_view peer_id,
                                                const std::optional<std::string>& alias,
                                                const std::vector<ContactCap>& caps) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  const std::string now = now_text();
  std::string stored_alias;
  // The alias is stored trimmed; an absent or blank one is replaced by the short name, so the
  // references below have a prefix either way.
  if (alias && !agent::trim_unicode(*alias).empty())
    stored_alias = std::string(agent::trim_unicode(*alias));
  else
    stored_alias = short_name(peer_id);
  // Read, merge and write as one writer, so a concurrent save of the same peer is not lost.
  auto tx = db->begin("IMMEDIATE");
  if (!tx) return std::move(tx).error();
  std::vector<std::string> merged;
  {
    auto existing = lookup_contact(*db, peer_id);
    if (!existing) return std::move(existing).error();
    if (*existing) merged = (*existing)->caps;
  }
  // Maps a cap name to its note. No row, a column that is not text or text that is not a JSON
  // object leaves the map empty.
  nlohmann::json notes = nlohmann::json::object();
  {
    auto stmt = db->prepare("SELECT cap_meta FROM contacts WHERE peer_id = ?1");
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(1, peer_id); !b) return std::move(b).error();
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (*more && stmt->column_type(0) == sqlite::ColumnType::text) {
      auto parsed = nlohmann::json::parse(stmt->column_text(0), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) notes = std::move(parsed);
    }
  }
  for (const auto& cap : caps) {
    const std::string_view name = agent::trim_unicode(cap.name);
    // A cap with a blank name is skipped together with its note. Further down, a blank note leaves
    // one stored earlier in place.
    if (name.empty()) continue;
    if (std::find(merged.begin(), merged.end(), cap.name) == merged.end())
      merged.push_back(cap.name);
    const std::string_view meta = agent::trim_unicode(cap.meta);
    if (!meta.empty()) notes[cap.name] = std::string(meta);
  }
  // std::unique removes only neighbors, so the sort has to come first. The pass also removes
  // duplicates that were already in the stored list, and it makes the order independent of the
  // order of saving.
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  // `excluded` is the row that could not be inserted, so an existing peer takes over the merged
  // values in a single statement. The conflict clause relies on peer_id being unique in the table.
  auto stmt = db->prepare(
      "INSERT INTO contacts (peer_id, alias, caps, cap_meta, added_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "         ON CONFLICT(peer_id) DO UPDATE SET\n"
      "             alias = excluded.alias,\n"
      "             caps = excluded.caps,\n"
      "             cap_meta = excluded.cap_meta,\n"
      "             added_at = excluded.added_at");
  if (!stmt) return std::move(stmt).error();
  const std::string notes_text =
      notes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The braced list runs all five binds, in order, before the loop looks at the first result.
  for (auto b : {stmt->bind(1, peer_id), stmt->bind(2, std::string_view(stored_alias)),
                 stmt->bind(3, std::string_view(caps_json(merged))),
                 stmt->bind(4, std::string_view(notes_text)), stmt->bind(5, std::string_view(now))})
    if (!b) return std::move(b).error();
  if (auto r = stmt->run(); !r) return std::move(r).error();
  if (auto r = tx->commit(); !r) return std::move(r).error();
  std::vector<std::string> refs;
  // Alias `bob` with caps `chat` and `code` gives `bob_chat` and `bob_code`, the form that
  // peers_call() takes apart again.
  for (const auto& cap : merged) refs.push_back(stored_alias + "_" + cap);
  return refs;
}

// No alias is passed on, so the references returned start with the peer's short name.
Result<std::vector<std::string>> add_contact_with_cap(std::string_view peer_id,
                                                      std::string_view cap) {
  return upsert_contact(peer_id, std::nullopt, {ContactCap{std::string(cap), ""}});
}

// Replaces the whole list, so callers pass the old caps along with the new one. It leaves added_at
// alone, and an id without a row changes nothing.
Result<void> update_caps(sqlite::Database& db, std::string_view peer_id,
                         const std::vector<std::string>& caps) {
  auto stmt = db.prepare("UPDATE contacts SET caps = ?1 WHERE peer_id = ?2");
  if (!stmt) return std::move(stmt).error();
  const std::string text = caps_json(caps);
  if (auto b = stmt->bind(1, std::string_view(text)); !b) return b;
  if (auto b = stmt->bind(2, peer_id); !b) return b;
  return stmt->run();
}

// Makes the indented lines that peers_call() lists when a reference leaves the cap open; `bob` and
// `chat` give "  bob_chat".
std::vector<std::string> format_call_refs(std::string_view name,
                                          const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& cap : caps) out.push_back("  " + std::string(name) + "_" + cap);
  return out;
}

// --- the operations ----------------------------------------------------------------------

namespace {

Result<void> peers_list() {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  // now_text() writes UTC times in RFC 3339 form, whose text order is also their order in time, so
  // this lists the newest first.
  auto stmt = db->prepare(std::string(kSelectContacts) + " ORDER BY added_at DESC");
  if (!stmt) return std::move(stmt).error();
  auto rows = collect_contacts(*stmt);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) {
    std::printf("(no contacts — `zelk peers add <peer-id> --alias <name> --cap <cap>`)\n");
    return {};
  }
  for (const auto& c : *rows) {
    // The name is stripped once here, since it is printed both in the heading and in the reference
    // of each cap.
    const std::string name = safe(name_of(c));
    std::printf("%s%s%s  %s(%s) %s%s\n", kBold, name.c_str(), kReset, kDim,
                safe(display_peer_id(c.peer_id)).c_str(), safe(c.added_at.substr(0, 10)).c_str(),
                kReset);
    if (c.caps.empty()) {
      std::printf("    %s(no caps — `zelk peers cap %s <cap>`)%s\n", kDim, name.c_str(), kReset);
      continue;
    }
    for (const auto& cap : c.caps)
      std::printf("    %s●%s  %s_%s\n", kGreen, kReset, name.c_str(), safe(cap).c_str());
  }
  return {};
}

// Inserts an unknown peer or updates a known one. For a known peer the alias and the cap are
// handled apart: a new alias also refreshes added_at, while a cap is appended if it is not there
// yet and leaves the time alone. With neither given, a known peer is not changed.
Result<void> peers_add(const PeersAdd& a) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  const std::string now = now_text();
  auto found = lookup_contact(*db, a.peer_id);
  if (!found) return std::move(found).error();
  if (!*found) {
    auto stmt = db->prepare(
        "INSERT INTO contacts (peer_id, alias, caps, added_at) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::move(stmt).error();
    // A contact without a cap gets an empty JSON array rather than NULL.
    const std::string caps = a.cap ? caps_json({*a.cap}) : "[]";
    for (auto b : {stmt->bind(1, std::string_view(a.peer_id)), stmt->bind(2, a.alias),
                   stmt->bind(3, std::string_view(caps)), stmt->bind(4, std::string_view(now))})
      if (!b) return b;
    if (auto r = stmt->run(); !r) return r;
  } else {
    if (a.alias) {
      auto stmt = db->prepare("UPDATE contacts SET alias = ?1, added_at = ?2 WHERE peer_id = ?3");
      if (!stmt) return std::move(stmt).error();
      for (auto b :
           {stmt->bind(1, std::string_view(*a.alias)), stmt->bind(2, std::string_view(now)),
            stmt->bind(3, std::string_view(a.peer_id))})
        if (!b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    if (a.cap) {
      auto caps = (*found)->caps;
      if (std::find(caps.begin(), caps.end(), *a.cap) == caps.end()) caps.push_back(*a.cap);
      if (auto r = update_caps(*db, a.peer_id, caps); !r) return r;
    }
  }
  std::printf("✅ peer=%s alias=%s cap=%s\n", safe(display_peer_id(a.peer_id)).c_str(),
              a.alias ? safe(*a.alias).c_str() : "(none)", a.cap ? safe(*a.cap).c_str() : "(none)");
  // A reference needs both halves, so it is shown only when alias and cap were both given in this
  // call.
  if (a.alias && a.cap)
    std::printf("   → call reference: %s_%s\n", safe(*a.alias).c_str(), safe(*a.cap).c_str());
  return {};
}

Result<void> peers_cap(const PeersCap& a) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  auto found = lookup_contact(*db, a.name);
  if (!found) return std::move(found).error();
  if (!*found)
    return Error("not found: " + a.name + "\n(hint: zelk peers add <peer-id> --alias <name>)");
  const Contact& c = **found;
  // The reference printed at the end uses the contact's own name, which may differ from the key
  // that was typed, for example when that was a peer id.
  const std::string ref = name_of(c);
  auto caps = c.caps;
  // A cap that is already saved counts as success and leaves the database untouched.
  if (std::find(caps.begin(), caps.end(), a.cap) != caps.end()) {
    std::printf("(already has cap=%s)\n", safe(a.cap).c_str());
    return {};
  }
  caps.push_back(a.cap);
  // The typed name may be an alias or a short name, so the update goes by the id of the row that
  // was found.
  if (auto r = update_caps(*db, c.peer_id, caps); !r) return r;
  std::printf("✅ added cap=%s  → reference: %s_%s\n", safe(a.cap).c_str(), safe(ref).c_str(),
              safe(a.cap).c_str());
  return {};
}

Result<void> peers_rename(const PeersRename& a) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  auto found = lookup_contact(*db, a.old_name);
  if (!found) return std::move(found).error();
  const std::string missing = "alias not found: " + a.old_name + "  (run `zelk peers list`)";
  if (!*found) return Error(missing);
  auto stmt = db->prepare("UPDATE contacts SET alias = ?1 WHERE peer_id = ?2");
  if (!stmt) return std::move(stmt).error();
  for (auto b : {stmt->bind(1, std::string_view(a.new_name)),
                 stmt->bind(2, std::string_view((*found)->peer_id))})
    if (!b) return b;
  if (auto r = stmt->run(); !r) return r;
  // No transaction spans the lookup and the update, so another process may delete the row in
  // between. The update then changes 0 rows and is reported like an unknown alias.
  if (sqlite3_changes(db->handle()) < 1) return Error(missing);
  std::printf("✅ renamed %s → %s\n", safe(a.old_name).c_str(), safe(a.new_name).c_str());
  return {};
}

// Matches the whole peer id or the whole alias in a single DELETE. A name that matches nothing
// gives a message and still counts as success.
Result<void> peers_rm(const PeersRm& a) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  auto stmt = db->prepare("DELETE FROM contacts WHERE peer_id = ?1 OR alias = ?1");
  if (!stmt) return std::move(stmt).error();
  if (auto b = stmt->bind(1, std::string_view(a.name)); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  if (sqlite3_changes(db->handle()) > 0)
    std::printf("✅ removed\n");
  else
    std::printf("not found: %s\n", safe(a.name).c_str());
  return {};
}

// Settles the contact and the cap, checks that the daemon answers, then posts the call. With a cap
// given, the reference names only the contact. Without one, the reference is first split as
// alias_cap and, if that finds no contact, taken whole as the name of a contact with exactly one
// cap.
Result<void> peers_call(const PeersCall& a) {
  auto db = open_contacts_db();
  if (!db) return std::move(db).error();
  std::optional<Contact> contact;
  std::string cap;
  if (a.cap) {
    auto found = lookup_contact(*db, a.reference);
    if (!found) return std::move(found).error();
    if (!*found) return Error("contact not found: " + a.reference);
    contact = std::move(**found);
    cap = *a.cap;
  } else {
    // Starting at index 1 keeps the alias part from being empty, and the next test asks for at
    // least one character after the underscore. `bob_do_it` splits into `bob` and `do_it`, while
    // `_chat` and `bob_` stay whole. An alias such as `my_bob` reaches the second lookup below
    // when there is no contact `my`.
    const auto underscore = a.reference.find('_', 1);
    if (underscore != std::string::npos && underscore + 1 < a.reference.size()) {
      auto found = lookup_contact(*db, a.reference.substr(0, underscore));
      if (!found) return std::move(found).error();
      if (*found) {
        contact = std::move(**found);
        // The cap is not compared with the saved ones, so a cap that was never added to the
        // contact can be called too.
        cap = a.reference.substr(underscore + 1);
      }
    }
    if (!contact) {
      auto found = lookup_contact(*db, a.reference);
      if (!found) return std::move(found).error();
      if (!*found) return Error("contact not found: " + a.reference + "\n(hint: zelk peers list)");
      contact = std::move(**found);
      // A bare contact name is enough only when exactly one cap is saved; none or several end in
      // an error that says how to go on.
      if (contact->caps.empty())
        return Error("peer '" + a.reference + "' has no caps saved\n(hint: zelk peers cap " +
                     a.reference + " <capname>)");
      if (contact->caps.size() > 1) {
        std::string lines;
        for (const auto& l : format_call_refs(a.reference, contact->caps))
          lines += (lines.empty() ? "" : "\n") + l;
        return Error("multiple caps — specify one:\n" + lines);
      }
      cap = contact->caps.front();
    }
  }
  // Trailing slashes are dropped so that adding "/info" or "/call" does not double them.
  std::string base = a.api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  {
    // A separate client with an 800 ms limit finds out quickly that no daemon is running; the call
    // itself may wait for a.timeout seconds.
    auto probe = http::Client::create({.timeout = std::chrono::milliseconds(800)});
    if (!probe) return std::move(probe).error();
    auto res = probe->get_blocking(base + "/info");
    if (!res || res->status < 200 || res->status > 299)
      return Error("daemon 没在跑（先 zelk start 或 zelk serve --api-port 7878）");
  }
  nlohmann::json body = nlohmann::json::object();
  body["peerId"] = contact->peer_id;
  body["capability"] = cap;
  // Input that parses as JSON is sent as that value, and other text is sent as a string: 5 goes
  // out as a number, hello as "hello".
  auto input = nlohmann::json::parse(a.input, nullptr, false);
  body["input"] = input.is_discarded() ? nlohmann::json(a.input) : std::move(input);
  const std::string url = base + (a.stream ? "/call?stream=1" : "/call");
  // Written to standard error, so that standard output carries nothing but the answer.
  std::fprintf(stderr, "[peers call] %s  /  %s\n", safe(display_peer_id(contact->peer_id)).c_str(),
               safe(cap).c_str());
  auto client = http::Client::create({.timeout = std::chrono::seconds(a.timeout)});
  if (!client) return std::move(client).error();
  auto res = client->post_blocking(
      url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  if (!res) return std::move(res).error().context("POST " + url);
  if (res->status < 200 || res->status > 299) {
    const std::string_view reason = http::reason_phrase(res->status);
    return Error("daemon /call HTTP " + std::to_string(res->status) +
                 (reason.empty() ? "" : " " + std::string(reason)) + ": " + res->body);
  }
  // The blocking call has collected the whole body by now; in stream mode it is written as
  // received, without being parsed as one JSON value.
  if (a.stream) {
    std::fwrite(res->body.data(), 1, res->body.size(), stdout);
    return {};
  }
  auto value = nlohmann::json::parse(res->body, nullptr, false);
  if (value.is_discarded()) return Error("decode /call answer: body is not JSON");
  std::printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return {};
}

// Words with single or double quotes grouping.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Marks that a word has begun even while `cur` is still empty, so "" yields an empty word and a
  // run of blanks yields none.
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    // Inside quotes, only the same quote character is special; blanks and the other kind of quote
    // are kept. The text '{"a": 1}' is thus one word. There is no backslash escape.
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur.push_back(c);
      continue;
    }
    // A quote does not end the word it stands in: a"b c"d gives the single word `ab cd`.
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(cur));
      // The value of a moved-from string is unspecified, so it is cleared before the next word.
      cur.clear();
      in_word = false;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  // Ends a word that runs up to the end of the text; a quote that is never closed takes in the
  // rest and is not an error.
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// The error text for whatever parse_slash() rejects.
constexpr const char* kUsage =
    "usage: /peers [list] | add <peer-id> [--alias <name>] [--cap <cap>] | cap <alias|peer-id> "
    "<cap> | rename <old-alias> <new-alias> | rm <alias|peer-id> [cap] | call <alias_cap|alias> "
    "[--cap <cap>] [--input <json>] [--timeout <secs>] [--stream]";

}  // namespace

// Turns the words after `/peers` into a command; no words at all mean list. An unknown operation,
// an unknown option or a wrong number of words gives the usage text. `api` goes only into a call,
// as the base address of the daemon.
Result<PeersCmd> parse_slash(std::string_view rest, std::string_view api) {
  auto w = split_words(rest);
  if (w.empty() || w[0] == "ls" || w[0] == "list") {
    if (w.size() > 1) return Error(kUsage);
    return PeersCmd(PeersList{});
  }
  const std::string& op = w[0];
  // Returns the word after an option and moves `i` onto it, so the ++i of the loop goes on behind
  // it. An option that is the last word has no value and gives nullopt.
  auto value_after = [&](std::size_t& i) -> std::optional<std::string> {
    if (i + 1 >= w.size()) return std::nullopt;
    return w[++i];
  };
  if (op == "add" && w.size() >= 2) {
    PeersAdd a{w[1], {}, {}};
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "--alias") {
        // Tests whether a value is present, not whether it is empty: --alias "" passes, while a
        // closing --alias gives the usage text.
        if (!(a.alias = value_after(i))) return Error(kUsage);
      } else if (w[i] == "--cap") {
        if (!(a.cap = value_after(i))) return Error(kUsage);
      } else {
        return Error(kUsage);
      }
    }
    return PeersCmd(a);
  }
  if (op == "cap" && w.size() == 3) return PeersCmd(PeersCap{w[1], w[2]});
  if (op == "rename" && w.size() == 3) return PeersCmd(PeersRename{w[1], w[2]});
  if (op == "rm" && (w.size() == 2 || w.size() == 3))
    return PeersCmd(PeersRm{w[1], w.size() == 3 ? std::optional<std::string>(w[2]) : std::nullopt});
  if (op == "call" && w.size() >= 2) {
    // Options that are left out keep the initial values of PeersCall.
    PeersCall c;
    c.reference = w[1];
    c.api = std::string(api);
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "--cap") {
        if (!(c.cap = value_after(i))) return Error(kUsage);
      } else if (w[i] == "--input") {
        auto v = value_after(i);
        if (!v) return Error(kUsage);
        c.input = *v;
      } else if (w[i] == "--timeout") {
        auto v = value_after(i);
        if (!v) return Error(kUsage);
        // Text that is not an unsigned number falls back to 900 seconds instead of failing the
        // command.
        c.timeout = parse_unsigned(*v).value_or(900);
      } else if (w[i] == "--stream") {
        c.stream = true;
      } else {
        return Error(kUsage);
      }
    }
    return PeersCmd(c);
  }
  return Error(kUsage);
}

// The visitor has one overload per command type, so a type added to PeersCmd has to be handled
// here before the code compiles.
Result<void> run(const PeersCmd& cmd) {
  struct Visit {
    Result<void> operator()(const PeersList&) { return peers_list(); }
    Result<void> operator()(const PeersAdd& a) { return peers_add(a); }
    Result<void> operator()(const PeersCap& a) { return peers_cap(a); }
    Result<void> operator()(const PeersRename& a) { return peers_rename(a); }
    Result<void> operator()(const PeersRm& a) { return peers_rm(a); }
    Result<void> operator()(const PeersCall& a) { return peers_call(a); }
  };
  return std::visit(Visit{}, cmd);
}

// Runs one `/peers` line and returns 0 on success, 1 on failure. A line that does not parse and an
// operation that fails are reported in the same way.
int slash(std::string_view rest, std::string_view api) {
  auto cmd = parse_slash(rest, api);
  Result<void> done = cmd ? run(*cmd) : Result<void>(std::move(cmd).error());
  // Flushed before the error is written, so that lines already printed appear ahead of it.
  std::fflush(stdout);
  if (done) return 0;
  std::fprintf(stderr, "Error: %s\n", done.error().message().c_str());
  return 1;
}

}  // namespace zelk::cli::cmds::peers
