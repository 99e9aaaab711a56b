/*
 * Talks to the daemon over HTTP and turns its JSON into the chat's snapshots, candidates and
 * targets. A probe reads three routes and merges whatever arrived into one snapshot, while a
 * search goes through find_hits, whose rows become either candidates or targets. Saved contacts
 * come from SQLite instead and join the same target list, marked by their contact field. JSON
 * members are type-checked before use, so a field of the wrong type in a probe answer falls back
 * to a default. The requests build a client of their own to get their time limit, and leave the
 * one passed in unused.
 */
#include "cli/cmds/chat/network.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "http/client.h"

namespace zelk::cli::cmds::chat::network {

using codec::field;

ZELK_DEFINE_STRUCT(M, "M", field("peerId", &M::peer_id), field("multiaddrs", &M::multiaddrs),
                   field("capability", &M::capability));

ZELK_DEFINE_STRUCT(R, "R", field("results", &R::results));

namespace {

// The limit holds for one request. probe_daemon makes three in a row, so a daemon that accepts but
// never answers can hold it for about 3.6 s.
constexpr auto kGetLimit = std::chrono::milliseconds(1200);

// A variable that is set but empty gives an empty string, not none.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// The caller must have checked the value with has_string_id: reading a missing key of a const JSON
// object is undefined. A string shortDescription wins even when empty; otherwise "description" is
// used, or empty text when that is no string either.
CapRow cap_row_of(const nlohmann::json& cap) {
  CapRow row;
  row.id = cap["id"].get<std::string>();
  auto sd = cap.find("shortDescription");
  if (sd != cap.end() && sd->is_string())
    row.description = sd->get<std::string>();
  else
    row.description = string_member(cap, "description");
  auto type = cap.find("type");
  row.kind = type != cap.end() && type->is_string() ? type->get<std::string>() : "tool";
  return row;
}

bool has_string_id(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto id = v.find("id");
  return id != v.end() && id->is_string();
}

// The ok flag is shared by the reads of one row and is never set back to true here. After one
// column of a wrong type, later calls return empty text, so the caller can read them all and test
// once.
std::string contacts_text_column(const sqlite::Statement& s, int col, bool& ok) {
  if (s.column_type(col) != sqlite::ColumnType::text) ok = false;
  return ok ? s.column_text(col) : std::string();
}

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  return true;
}

}  // namespace

std::string find_path(std::string_view query, std::uint32_t k) {
  return "/find?query=" + percent_encode(query) + "&k=" + std::to_string(k);
}

Result<std::vector<M>> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<R>(body);
  if (!reply) return std::move(reply).error();
  return std::move(reply->results);
}

// Only the first address is looked at; the others are not tried.
std::string dial_address(const M& hit) {
  if (hit.multiaddrs.empty()) return "/p2p/" + hit.peer_id;
  const std::string& first = hit.multiaddrs.front();
  if (first.find("/p2p/") != std::string::npos) return first;
  return first + "/p2p/" + hit.peer_id;
}

// The paths added to the base start with "/", so a slash left at its end would be doubled: "x//"
// becomes "x", and with "/info" gives "x/info".
std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The URL is taken by value because the coroutine body starts only when awaited. probe_daemon
// passes a temporary string and awaits in a later statement, so a reference would dangle by then.
boost::asio::awaitable<Result<nlohmann::json>> get_with_timeout(const http::Client& client,
                                                                std::string url) {
  (void)client;  // the shared client has no limit; this request gets a client of its own
  auto made = http::Client::create({.timeout = kGetLimit});
  if (!made) co_return Error("GET " + url + ": " + made.error().message());
  auto getting = made->get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) {
    // A timeout is recognised by the words of the client's error, so this test depends on that
    // wording.
    if (res.error().message().find("timed out") != std::string::npos)
      co_return Error("GET " + url + " timeout");
    co_return Error("GET " + url + ": " + res.error().message());
  }
  // Only 4xx and 5xx count as failures here; a reply with another status goes on to the JSON
  // parser.
  if (res->status >= 400 && res->status <= 599)
    co_return Error("GET " + url + ": HTTP " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)));
  // With exceptions turned off by the last argument, bad JSON comes back as a discarded value
  // instead of a throw.
  nlohmann::json v = nlohmann::json::parse(res->body, nullptr, false);
  if (v.is_discarded()) co_return Error("GET " + url + ": error decoding response body");
  co_return v;
}

NetSnapshot snapshot_from(const std::optional<nlohmann::json>& info,
                          const std::optional<nlohmann::json>& caps,
                          const std::optional<nlohmann::json>& peers) {
  NetSnapshot snap;
  // USERNAME is read only when USER is not set at all; an empty USER still wins.
  if (auto u = env_text("USER"))
    snap.user = *u;
  else if (auto un = env_text("USERNAME"))
    snap.user = *un;
  // The error code form does not throw, so a working directory that cannot be read just leaves cwd
  // at its default.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) snap.cwd = cwd.string();
  std::vector<std::string> info_ids;
  if (info) {
    // Any JSON answer from /info marks the daemon reachable, even one that is not an object. The
    // other two answers have no say in this.
    snap.reachable = true;
    if (info->is_object()) {
      if (auto it = info->find("peerId"); it != info->end() && it->is_string())
        snap.peer_id = it->get<std::string>();
      if (auto it = info->find("zelkServiceReady"); it != info->end() && it->is_boolean())
        snap.service_ready = it->get<bool>();
      if (auto it = info->find("agentVersion"); it != info->end() && it->is_string())
        snap.agent_version = it->get<std::string>();
      if (auto it = info->find("capabilities"); it != info->end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_string()) info_ids.push_back(e.get<std::string>());
    }
  }
  if (caps) {
    // The list may be the whole answer or sit under "capabilities" in an object; any other form
    // gives no rows.
    const nlohmann::json* list = nullptr;
    if (caps->is_array())
      list = &*caps;
    else if (caps->is_object())
      if (auto it = caps->find("capabilities"); it != caps->end() && it->is_array()) list = &*it;
    if (list)
      for (const auto& c : *list)
        if (has_string_id(c)) snap.caps.push_back(cap_row_of(c));
  }
  // The bare ids from /info are a fallback for when /capabilities failed or gave no usable row.
  // They carry no description and take the kind "tool".
  if (snap.caps.empty())
    for (auto& id : info_ids) snap.caps.push_back({id, "", "tool"});
  // A negative number must be refused before the unsigned read: -1 would turn into
  // 18446744073709551615 peers.
  if (peers && peers->is_object())
    if (auto it = peers->find("connected");
        it != peers->end() &&
        (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      snap.connected = it->get<std::uint64_t>();
  return snap;
}

// The requests run one after the other, and a failed one only leaves its answer empty, so the
// snapshot still uses the others.
boost::asio::awaitable<NetSnapshot> probe_daemon(const http::Client& client, std::string base) {
  const std::string b = trim_base(base);
  std::optional<nlohmann::json> info, caps, peers;
  auto getting_info = get_with_timeout(client, b + "/info");
  Result<nlohmann::json> i = co_await std::move(getting_info);
  if (i) info = std::move(*i);
  auto getting_caps = get_with_timeout(client, b + "/capabilities");
  Result<nlohmann::json> c = co_await std::move(getting_caps);
  if (c) caps = std::move(*c);
  auto getting_peers = get_with_timeout(client, b + "/peers");
  Result<nlohmann::json> p = co_await std::move(getting_peers);
  if (p) peers = std::move(*p);
  co_return snapshot_from(info, caps, peers);
}

// One reply that does not decode fails the whole search, while a hit without a string id only
// drops out.
Result<std::vector<HitRow>> hit_rows(std::string_view body) {
  auto hits = read_find_reply(body);
  if (!hits) return Error("error decoding response body: " + hits.error().message());
  std::vector<HitRow> rows;
  for (const M& m : *hits) {
    if (!has_string_id(m.capability)) continue;
    HitRow row;
    row.peer_id = m.peer_id;
    row.addr = dial_address(m);
    row.cap = m.capability["id"].get<std::string>();
    auto sd = m.capability.find("shortDescription");
    // Unlike cap_row_of, this does not fall back to "description"; without a short text the
    // description stays empty.
    if (sd != m.capability.end() && sd->is_string()) row.description = sd->get<std::string>();
    auto type = m.capability.find("type");
    row.kind = type != m.capability.end() && type->is_string() ? type->get<std::string>() : "tool";
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::asio::awaitable<Result<std::vector<HitRow>>> find_hits(const http::Client& client,
                                                              std::string base, std::string query,
                                                              std::uint64_t k) {
  // A search that never answers must not hold the chat forever.
  (void)client;
  auto made = http::Client::create({.timeout = std::chrono::seconds(60)});
  if (!made) co_return made.error();
  // A count above 32 bits is clamped, not cut: 5000000000 is sent as 4294967295, where a plain
  // cast would give 705032704.
  const std::string url =
      trim_base(base) +
      find_path(query, static_cast<std::uint32_t>(std::min<std::uint64_t>(k, UINT32_MAX)));
  auto getting = made->get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return res.error();
  if (res->status >= 400 && res->status <= 599)
    co_return Error("HTTP status " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)) + " for url (" + url + ")");
  co_return hit_rows(res->body);
}

boost::asio::awaitable<Result<std::vector<Candidate>>> find_candidates(const http::Client& client,
                                                                       std::string base,
                                                                       std::string query,
                                                                       std::uint64_t k) {
  auto finding = find_hits(client, std::move(base), std::move(query), k);
  Result<std::vector<HitRow>> hits = co_await std::move(finding);
  if (!hits) co_return hits.error();
  std::vector<Candidate> out;
  // The last field is false because addr is a dial address, so target_peer_id has to cut the peer
  // id out of it. Hits from the own node are kept here, unlike in find_targets.
  for (auto& h : *hits) out.push_back({h.addr, h.cap, h.description, std::nullopt, false});
  co_return out;
}

boost::asio::awaitable<Result<std::vector<ChatTarget>>> find_targets(const http::Client& client,
                                                                     std::string base,
                                                                     std::string query,
                                                                     std::string own_peer_id,
                                                                     std::uint64_t k) {
  auto finding = find_hits(client, std::move(base), std::move(query), k);
  Result<std::vector<HitRow>> hits = co_await std::move(finding);
  if (!hits) co_return hits.error();
  std::vector<ChatTarget> out;
  for (auto& h : *hits) {
    // The daemon's own caps can be among the hits and are left out, since targets stand for other
    // nodes.
    if (h.peer_id == own_peer_id) continue;
    out.push_back({h.cap, h.description, h.kind, h.peer_id, h.addr, std::nullopt});
  }
  co_return out;
}

boost::asio::awaitable<ProbeResult> probe_peer(const http::Client& client, std::string base,
                                               std::string peer_id,
                                               std::optional<std::string> cap_id) {
  (void)client;  // the whole exchange is bounded: a client of its own
  auto made = http::Client::create({.timeout = std::chrono::seconds(7)});
  if (!made) co_return ProbeResult::failed;
  nlohmann::json body = {{"peerId", peer_id}};
  // The key is left out entirely when no cap is given, not sent as null.
  if (cap_id) body["capabilityId"] = *cap_id;
  auto posting = made->post(trim_base(base) + "/peers/probe", body.dump(), "application/json");
  Result<http::Response> res = co_await std::move(posting);
  // The HTTP status plays no part in the result: an error reply with a JSON body gives
  // not_connected, and one without JSON gives failed.
  if (!res) co_return ProbeResult::failed;
  nlohmann::json v = nlohmann::json::parse(res->body, nullptr, false);
  if (v.is_discarded()) co_return ProbeResult::failed;
  // Only the JSON boolean true counts; 1 or the text "true" gives not_connected.
  if (v.is_object() && v.contains("connected") && v["connected"] == true)
    co_return ProbeResult::connected;
  co_return ProbeResult::not_connected;
}

// The candidate holds the bare peer id in place of an address and says so with its last field,
// which target_peer_id relies on.
std::optional<Candidate> local_target(const NetSnapshot& snapshot, std::string_view cap_id) {
  if (!snapshot.peer_id) return std::nullopt;
  for (const CapRow& row : snapshot.caps)
    if (row.id == cap_id)
      return Candidate{*snapshot.peer_id, row.id, row.description, std::nullopt, true};
  return std::nullopt;
}

// The result is a view into the candidate's own address, so the candidate must outlive it.
std::string_view target_peer_id(const Candidate& candidate) {
  std::string_view addr = candidate.addr;
  if (candidate.is_peer_id) return addr;
  // The last "/p2p/" is the one wanted, because a relayed address names the relay first:
  // "/p2p/A/p2p-circuit/p2p/B" gives "B". The 5 added below is the length of "/p2p/".
  const auto pos = addr.rfind("/p2p/");
  if (pos == std::string_view::npos) return addr;
  return addr.substr(pos + 5);
}

std::optional<ChatTarget> target_from_hit(const Candidate& candidate,
                                          std::string_view own_peer_id) {
  const std::string_view p = target_peer_id(candidate);
  if (p.empty() || p == own_peer_id) return std::nullopt;
  // The kind is fixed to "tool" because find_candidates does not carry over the kind of a hit.
  return ChatTarget{candidate.cap,  candidate.description, "tool",
                    std::string(p), candidate.addr,        std::nullopt};
}

// Two nodes may offer the same cap, so a search target is a duplicate only when peer and id both
// match; a contact target is compared by id alone. Each accepted target joins the list at once, so
// repeats within the new ones are caught too.
void merge_targets(std::vector<ChatTarget>& targets, std::vector<ChatTarget> fresh) {
  for (auto& t : fresh) {
    bool dup = false;
    for (const auto& e : targets) {
      if (t.contact ? e.id == t.id : (e.peer_id == t.peer_id && e.id == t.id)) {
        dup = true;
        break;
      }
    }
    if (!dup) targets.push_back(std::move(t));
  }
}

std::vector<CapRow> merge_cap_rows(const std::vector<CapRow>& rows,
                                   const std::vector<ChatTarget>& targets) {
  std::vector<CapRow> out = rows;
  for (const auto& t : targets) {
    bool present = false;
    // The search covers the rows added so far, so two targets with the same id give one row,
    // described by the first.
    for (const auto& r : out)
      if (r.id == t.id) present = true;
    if (!present) out.push_back({t.id, t.description, t.kind});
  }
  return out;
}

// Makes sure the table and its cap_meta column exist, then turns each contact's caps into targets.
// Results of the schema statements are ignored: if they failed and the table cannot be read, the
// prepare below fails and the list is empty.
std::vector<ChatTarget> load_contacts(std::string_view own_peer_id) {
  std::vector<ChatTarget> out;
  auto db = sqlite::Database::open(core::zelk_home() / "zelk.db");
  if (!db) return out;
  (void)db->exec(
      "CREATE TABLE IF NOT EXISTS contacts (\n            peer_id TEXT PRIMARY KEY, alias TEXT "
      "UNIQUE,\n            caps TEXT NOT NULL DEFAULT '[]',\n            cap_meta TEXT NOT NULL "
      "DEFAULT '{}',\n            added_at TEXT NOT NULL\n        );");
  bool has_meta = false;
  if (auto probe =
          db->prepare("SELECT COUNT(*) FROM pragma_table_info('contacts') WHERE name='cap_meta'")) {
    auto row = probe->step();
    if (row && *row && probe->column_int64(0) > 0) has_meta = true;
  }
  // The SELECT below names cap_meta, so on a table without that column it would fail and no
  // contact would load.
  if (!has_meta)
    (void)db->exec("ALTER TABLE contacts ADD COLUMN cap_meta TEXT NOT NULL DEFAULT '{}'");
  auto read = db->prepare("SELECT peer_id, alias, caps, cap_meta FROM contacts");
  if (!read) return out;
  for (;;) {
    auto row = read->step();
    // A read error ends the loop just as the last row does, and the contacts read until then are
    // kept.
    if (!row || !*row) break;
    bool ok = true;
    std::string peer_id = contacts_text_column(*read, 0, ok);
    std::optional<std::string> alias;
    // A null alias is valid and leads to the peer id as the name; any other type that is not text
    // rejects the row.
    if (read->column_type(1) == sqlite::ColumnType::text)
      alias = read->column_text(1);
    else if (read->column_type(1) != sqlite::ColumnType::null)
      ok = false;
    std::string caps_text = contacts_text_column(*read, 2, ok);
    std::string meta_text = contacts_text_column(*read, 3, ok);
    if (!ok || peer_id == own_peer_id) continue;
    std::vector<std::string> caps;
    nlohmann::json cj = nlohmann::json::parse(caps_text, nullptr, false);
    // One entry that is not a string discards the contact's whole cap list, so it gives no
    // targets. Text that is not a JSON array does the same.
    if (cj.is_array()) {
      for (const auto& c : cj) {
        if (!c.is_string()) {
          caps.clear();
          break;
        }
        caps.push_back(c.get<std::string>());
      }
    }
    std::map<std::string, std::string> meta;
    nlohmann::json mj = nlohmann::json::parse(meta_text, nullptr, false);
    // Damaged metadata costs only the descriptions: the map ends up empty and each cap falls back
    // to the contact's name.
    if (mj.is_object()) {
      for (auto it = mj.begin(); it != mj.end(); ++it) {
        if (!it->is_string()) {
          meta.clear();
          break;
        }
        meta[it.key()] = it->get<std::string>();
      }
    }
    const std::string name = alias ? *alias : peer_id;
    for (const auto& cap : caps) {
      auto m = meta.find(cap);
      std::string desc = m != meta.end() && !blank(m->second) ? m->second : name;
      // The id joins name and cap, so alias "lab" with cap "echo" gives "lab_echo". The last
      // field, the name, marks this as a contact target for merge_targets and
      // reload_contact_targets.
      out.push_back({name + "_" + cap, std::move(desc), "tool", peer_id, "/p2p/" + peer_id, name});
    }
  }
  return out;
}

void reload_contact_targets(std::vector<ChatTarget>& targets, std::string_view own_peer_id) {
  // Old contact targets go first, so contacts deleted from the database disappear from the list.
  // The other targets keep their order, and the fresh contacts follow them. When the database
  // cannot be read, no contact target is left.
  std::erase_if(targets, [](const ChatTarget& t) { return t.contact.has_value(); });
  auto fresh = load_contacts(own_peer_id);
  targets.insert(targets.end(), fresh.begin(), fresh.end());
}

}  // namespace zelk::cli::cmds::chat::network
