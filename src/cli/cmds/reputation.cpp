/*
 * Prints and clears per-peer reputation entries kept either in a SQLite table or in a JSON file. A
 * run picks the path once with store_path and hands it to the handler of the chosen subcommand, so
 * all its steps work on the same store. Listing and resetting branch on the storage form
 * themselves, while scores, tiers and single entries come from ReputationStore opened on the same
 * path. Reset changes the stored data and not a running daemon's memory, hence the restart hint
 * after a removal.
 */
#include "cli/cmds/reputation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <sqlite3.h>

#include "cli/cmds/find.h"
#include "cli/terminal_text.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/paths.h"
#include "identity/zelk_dir.h"
#include "policy/reputation.h"

namespace zelk::cli::cmds::reputation {

namespace fs = std::filesystem;
namespace rep = policy::reputation;

namespace {

// The counts and flag shown by the listing; the score is not stored here but computed later from
// the peer id.
struct Row {
  std::string peer_id;
  std::uint32_t success = 0, failure = 0;
  bool blacklisted = false;
};

// The entries in stored order.
Result<std::vector<Row>> read_rows(const fs::path& path) {
  std::vector<Row> rows;
  if (rep::uses_sqlite(path)) {
    auto db = rep::open_db(path);
    if (!db) return std::move(db).error().context("open " + path.string());
    // Ordering by rowid matters to the listing, whose sort keeps this order among equal scores.
    auto stmt =
        db->prepare("SELECT peer_id, success, failure, blacklisted FROM reputation ORDER BY rowid");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      rows.push_back({stmt->column_text(0), static_cast<std::uint32_t>(stmt->column_int64(1)),
                      static_cast<std::uint32_t>(stmt->column_int64(2)),
                      stmt->column_int64(3) != 0});
    }
    return rows;
  }
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto records = protocol::read_reputation_list(*text);
  if (!records) return std::move(records).error().context("parse " + path.string());
  for (const auto& r : *records) rows.push_back({r.peer_id, r.success, r.failure, r.blacklisted});
  return rows;
}

// Turns an RFC 3339 time into a more readable form: "2024-05-01T10:00:00Z" becomes "2024-05-01
// 10:00:00 UTC". Text that does not end in Z gets no suffix.
std::string utc_text(DateTime t) {
  std::string s = format_rfc3339(t);
  std::replace(s.begin(), s.end(), 'T', ' ');
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, " UTC");
  return s;
}

// The error-code overload keeps a failed lookup from throwing; a path that cannot be examined
// counts as absent.
bool store_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

Result<void> list(const fs::path& path) {
  if (!store_exists(path)) {
    std::printf("(no records: %s)\n", path.string().c_str());
    return {};
  }
  auto rows = read_rows(path);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) {
    std::printf("(no records)\n");
    return {};
  }
  auto store = rep::ReputationStore::create({.path = path});
  std::vector<std::pair<float, Row>> scored;
  // The score can read r.peer_id beside the move because std::move merely casts; the row's strings
  // are moved inside emplace_back, after both arguments have been evaluated.
  for (auto& r : *rows) scored.emplace_back(store->score(r.peer_id), std::move(r));
  // Highest score first. With scores 0.5, 0.9 and 0.5 the 0.9 moves to the top and the other two
  // keep their stored order, so repeated listings do not shuffle ties.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("%8s %4s %4s %4s peerId\n", "score", "ok", "err", "BL");
  for (const auto& [score, r] : scored)
    std::printf("%8.2f %4u %4u %4s %s\n", static_cast<double>(score), r.success, r.failure,
                r.blacklisted ? "Y" : " ", terminal_text::strip_controls(r.peer_id).c_str());
  return {};
}

// Goes through the store's own lookup instead of read_rows, so the score, tier and weight come
// from the same code that defines them. An unknown peer is reported as a message and counts as
// success.
Result<void> show(const fs::path& path, const std::string& peer) {
  auto store = rep::ReputationStore::create({.path = path});
  auto entry = store->get(peer);
  if (!entry) {
    std::printf("(no record for %s)\n", terminal_text::strip_controls(peer).c_str());
    return {};
  }
  std::printf("peerId      : %s\n", terminal_text::strip_controls(peer).c_str());
  std::printf("success     : %u\n", entry->success);
  std::printf("failure     : %u\n", entry->failure);
  std::printf("score       : %.2f\n", static_cast<double>(store->score(peer)));
  const auto tier = rep::tier_text(store->tier(peer));
  // The explicit length prints the tier text without relying on a terminating null.
  std::printf("trust level : %.*s\n", static_cast<int>(tier.size()), tier.data());
  std::printf("trust weight: %.3f\n", static_cast<double>(store->routing_score(peer)));
  std::printf("blacklisted : %s\n", entry->blacklisted ? "true" : "false");
  std::printf("first seen  : %s\n", utc_text(entry->first_seen).c_str());
  std::printf("last seen   : %s\n", utc_text(entry->last_seen).c_str());
  if (entry->avg_resp_ms) std::printf("avg resp ms : %.0f\n", *entry->avg_resp_ms);
  return {};
}

void restart_hint() {
  std::printf("Restart the daemon so the in-memory reputation state is also cleared:\n");
  std::printf("  zelk restart\n");
}

// Without a peer all entries go, with one just that peer's. A missing store or an unknown peer
// prints a message and returns success; the restart hint follows the removal paths alone.
Result<void> reset(const fs::path& path, const std::optional<std::string>& peer) {
  if (!store_exists(path)) {
    std::printf("%s doesn't exist; nothing to reset.\n", path.filename().string().c_str());
    return {};
  }
  if (rep::uses_sqlite(path)) {
    // The database holds the other tables of the node: clear the reputation rows only.
    auto db = rep::open_db(path);
    if (!db) return std::move(db).error().context("open " + path.string());
    if (!peer) {
      if (auto r = db->exec("DELETE FROM reputation"); !r) return r;
      std::printf("✓ removed every reputation record from %s\n", path.string().c_str());
      restart_hint();
      return {};
    }
    auto stmt = db->prepare("DELETE FROM reputation WHERE peer_id = ?1");
    if (!stmt) return std::move(stmt).error();
    // The peer id is bound as a value, so quotes in it cannot alter the statement.
    if (auto b = stmt->bind(1, std::string_view(*peer)); !b) return b;
    if (auto r = stmt->run(); !r) return r;
    // SQLite reports the rows changed by the latest completed write on this connection, so this
    // must be read right after the delete. Zero means that no row had this peer id.
    if (sqlite3_changes(db->handle()) == 0) {
      std::printf("not found: %s\n", terminal_text::strip_controls(*peer).c_str());
      return {};
    }
    std::printf("✅ removed reputation record for %s\n",
                terminal_text::strip_controls(*peer).c_str());
    restart_hint();
    return {};
  }
  if (!peer) {
    std::error_code ec;
    // A file that has vanished since the check above is not an error to fs::remove, so that case
    // still ends as removed.
    fs::remove(path, ec);
    if (ec) return Error(ec.message()).context("rm " + path.string());
    std::printf("✓ removed %s\n", path.string().c_str());
    restart_hint();
    return {};
  }
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto records = protocol::read_reputation_list(*text);
  if (!records) return std::move(records).error().context("parse " + path.string());
  // The size before erasing is how a match is detected: 5 records before and 5 after means not
  // found, and the file is then left unwritten.
  const std::size_t before = records->size();
  std::erase_if(*records, [&](const auto& r) { return r.peer_id == *peer; });
  if (records->size() == before) {
    std::printf("not found: %s\n", terminal_text::strip_controls(*peer).c_str());
    return {};
  }
  // The whole list is written back, and the atomic replacement keeps a failed write from leaving
  // half a list.
  if (auto w = write_file_atomic(path, protocol::write_reputation_list(*records) + "\n"); !w)
    return std::move(w).error().context("write " + path.string());
  std::printf("✅ removed reputation record for %s\n", terminal_text::strip_controls(*peer).c_str());
  restart_hint();
  return {};
}

}  // namespace

// JSON is chosen in one case: no database and an existing JSON file. When both exist the database
// wins, and when neither does its path is returned for the handlers to find missing.
fs::path store_path() {
  const fs::path db = core::zelk_home() / "zelk.db";
  const fs::path json = identity::zelk_dir() / "reputation.json";
  if (!store_exists(db) && store_exists(json)) return json;
  return db;
}

Result<void> run(const zelk::cmds::ReputationCommand& command) {
  const fs::path path = store_path();
  // One overload per subcommand; std::visit will not compile if an alternative of the variant has
  // no matching overload.
  struct Visit {
    const fs::path& path;
    Result<void> operator()(const zelk::cmds::ReputationList&) { return list(path); }
    Result<void> operator()(const zelk::cmds::ReputationShow& a) { return show(path, a.peer); }
    Result<void> operator()(const zelk::cmds::ReputationReset& a) { return reset(path, a.peer); }
  };
  return std::visit(Visit{path}, command);
}

}  // namespace zelk::cli::cmds::reputation
