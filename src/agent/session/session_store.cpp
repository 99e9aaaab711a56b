/*
 * Holds the sessions in a sharded map and finds, creates, updates and lists them. A call enters
 * through get_or_create_with, which either renews a live session or makes one under the client's
 * limit, and then copies out what the caller asked for. Later updates reach the entry by id
 * through a write guard. The two setters of bridge data release that guard and then schedule a
 * save; touching a turn or a running task changes memory only.
 */
#include "agent/session/session_store.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "agent/time_util.h"
#include "codec/codec.h"
#include "core/kept_nodes.h"
#include "core/log.h"
#include "core/uuid.h"

namespace zelk::agent::session {

using codec::field;

// These names are the JSON keys of stored histories, in the database column as well as in the JSON
// file; with a changed name, existing histories no longer match.
ZELK_DEFINE_STRUCT(HistoryEntry, "HistoryEntry", field("role", &HistoryEntry::role),
                   field("content", &HistoryEntry::content),
                   field("timestamp", &HistoryEntry::timestamp));

// The keys of the JSON session file. A record without turnCount reads as 0, which load then
// replaces by a count from the history. inflight_task_ids is left out, as running tasks do not
// outlast the process.
ZELK_DEFINE_STRUCT(SessionContext, "SessionContext",
                   field("sessionId", &SessionContext::session_id),
                   field("clientPeerId", &SessionContext::client_peer_id),
                   field("capabilityId", &SessionContext::capability_id),
                   field("createdAt", &SessionContext::created_at),
                   field("lastUsedAt", &SessionContext::last_used_at),
                   field("history", &SessionContext::history).or_default().skip_empty(),
                   field("turnCount", &SessionContext::turn_count).or_default(),
                   field("externalSessionId", &SessionContext::external_session_id),
                   field("capCwd", &SessionContext::cap_cwd));

SessionSettings SessionSettings::from_env(std::optional<std::filesystem::path> configured) {
  SessionSettings s;
  const std::uint64_t ttl_ms = env_unsigned("ZELK_SESSION_TTL_MS", 1'800'000);
  // Limited before the cast: a value of 2^63 or more would turn negative and make every session
  // count as expired.
  s.ttl = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(ttl_ms, std::numeric_limits<std::int64_t>::max())));
  s.max_sessions = env_unsigned("ZELK_MAX_SESSIONS", 200);
  s.max_sessions_per_client = env_unsigned("ZELK_MAX_SESSIONS_PER_CLIENT", 10);
  // A configured path wins over the environment, and an empty variable counts as not set.
  if (configured) {
    s.sessions_path = std::move(configured);
  } else if (auto path = env_text("ZELK_SESSIONS_PATH"); path && !path->empty()) {
    s.sessions_path = std::filesystem::path(*path);
  }
  return s;
}

SessionStore::SessionStore(SessionSettings settings) : settings_(std::move(settings)) {}

// Finds the live session or makes one, and returns what take makes of it; none means the client is
// at its limit. For a found session, take runs while the write guard is held, so it has to be
// short, stay out of the store and return copies, not references.
template <class Take>
auto SessionStore::get_or_create_with(std::optional<std::string_view> id, std::string_view client,
                                      std::string_view cap, DateTime now, Take take)
    -> std::optional<decltype(take(std::declval<const SessionContext&>(), std::size_t{}))> {
  const std::int64_t ttl_ms = settings_.ttl.count();
  if (id) {
    // Computed once and handed to take as well, so that a SessionRef can carry it to later
    // lookups.
    const std::size_t hash = Map::hash_of(*id);
    if (auto s = sessions_.get_mut(Map::with_hash(*id, hash))) {
      // A last use later than now, as after a clock set back, counts as an age of zero.
      const std::int64_t elapsed = std::max<std::int64_t>(millis_between(s->last_used_at, now), 0);
      // The limit itself is expired: with a ttl of 1,800,000 ms, an age of 1,799,999 is renewed
      // and one of 1,800,000 is made anew.
      if (elapsed < ttl_ms) {
        s->last_used_at = now;
        return take(*s, hash);
      }
      const std::string message =
          "[session] " + std::string(*id) + " expired, recreating with same id";
      log::emit({log::Level::debug, "zelk_agent::session", message});
    }
  }

  std::lock_guard create(create_mutex_);
  std::uint64_t held = 0;
  sessions_.for_each([&](const std::string&, const SessionContext& s) {
    // Counting and inserting happen under the same create_mutex_. Otherwise two calls of a client
    // with 9 of 10 sessions could both see 9 and both insert.
    if (s.client_peer_id == client) ++held;
  });
  if (held >= settings_.max_sessions_per_client) return std::nullopt;

  SessionContext fresh;
  fresh.session_id = id ? std::string(*id) : uuid::v4();
  fresh.client_peer_id = client;
  fresh.capability_id = cap;
  fresh.created_at = now;
  fresh.last_used_at = now;
  sessions_.insert(fresh.session_id, fresh);
  return take(fresh, Map::hash_of(fresh.session_id));
}

std::optional<SessionContext> SessionStore::get_or_create(std::optional<std::string_view> id,
                                                          std::string_view client,
                                                          std::string_view cap) {
  // Copies the whole session, history and task ids included; get_or_create_ref copies just three
  // members.
  return get_or_create_with(id, client, cap, clock(),
                            [](const SessionContext& s, std::size_t) { return s; });
}

std::optional<SessionRef> SessionStore::get_or_create_ref(std::optional<std::string> id,
                                                          std::string_view client,
                                                          std::string_view cap) {
  return get_or_create_ref(std::move(id), client, cap, clock());
}

std::optional<SessionRef> SessionStore::get_or_create_ref(std::optional<std::string> id,
                                                          std::string_view client,
                                                          std::string_view cap, DateTime now) {
  // A session asked for by id is found or made under exactly that id: the answer takes the
  // caller's text (the last use of `id` is here).
  const std::optional<std::string_view> key =
      id ? std::optional<std::string_view>(*id) : std::nullopt;
  return get_or_create_with(key, client, cap, now,
                            [&id](const SessionContext& s, std::size_t hash) {
                              // key is a view into id, so id may be moved from only here, after
                              // the lookup and the insertion have used the key. take is called at
                              // most once, so the text is not taken twice.
                              return SessionRef{id ? std::move(*id) : s.session_id,
                                                s.external_session_id, s.turn_count, hash};
                            });
}

std::optional<std::string> SessionStore::find_for_caller(std::string_view client,
                                                         std::string_view cap) const {
  return find_for_caller(client, cap, clock());
}

// Walks all sessions and keeps the one used last. At equal times the one visited later wins, so
// the result then depends on the map's order.
std::optional<std::string> SessionStore::find_for_caller(std::string_view client,
                                                         std::string_view cap, DateTime now) const {
  const std::int64_t ttl_ms = settings_.ttl.count();
  std::optional<std::string> best;
  DateTime best_used{};
  sessions_.for_each([&](const std::string& id, const SessionContext& s) {
    if (s.client_peer_id != client || s.capability_id != cap) return;
    // The same limit as in get_or_create_with, so an id found here is still live there for the
    // same now.
    if (millis_between(s.last_used_at, now) >= ttl_ms) return;
    if (!best || s.last_used_at >= best_used) {
      best = id;
      best_used = s.last_used_at;
    }
  });
  return best;
}

// Expiry is not tested here, nor in get and get_mut: a session past its ttl is returned for as
// long as it is in the map.
std::optional<SessionContext> SessionStore::get_cloned(std::string_view id) const {
  return sessions_.get_cloned(id);
}

SessionStore::Map::ReadGuard SessionStore::get(std::string_view id) const {
  return sessions_.get(id);
}

SessionStore::Map::WriteGuard SessionStore::get_mut(std::string_view id) {
  return sessions_.get_mut(id);
}

// id_hash has to be Map::hash_of of this same id, as SessionRef::id_hash is; with the hash of
// another id the lookup would search in the wrong place.
SessionStore::Map::WriteGuard SessionStore::get_mut(std::string_view id, std::size_t id_hash) {
  return sessions_.get_mut(Map::with_hash(id, id_hash));
}

// Every role renews the last use, but only "assistant" adds a turn. The content is not stored, and
// no save is scheduled.
void SessionStore::touch_turn(std::string_view id, std::string_view role,
                              const nlohmann::json& /*content*/) {
  auto s = sessions_.get_mut(id);
  if (!s) return;
  s->last_used_at = clock();
  // Stays at the maximum; wrapping to 0 would look like a missing count to load.
  if (role == "assistant" && s->turn_count != std::numeric_limits<std::uint32_t>::max())
    ++s->turn_count;
}

void SessionStore::set_external_session_id(std::string_view id, std::string_view external) {
  {
    auto s = sessions_.get_mut(id);
    // An unchanged id returns before the time is renewed or a save is scheduled. An unset one
    // compares unequal even to empty text.
    if (!s || s->external_session_id == external) return;
    s->external_session_id = std::string(external);
    s->last_used_at = clock();
  }
  // Outside the block, so the guard on the entry is gone before saver_mutex_ is taken.
  schedule_persist();
}

void SessionStore::set_cap_cwd(std::string_view id, const std::filesystem::path& dir) {
  {
    auto s = sessions_.get_mut(id);
    // The first directory stays; later calls change nothing and schedule no save.
    if (!s || s->cap_cwd) return;
    // A path may hold bytes that are not UTF-8, and session_of_row would drop such a text on
    // loading, so it is converted here.
    s->cap_cwd = utf8_lossy(dir.native());
  }
  schedule_persist();
}

void add_inflight_task(SessionContext& session, const std::string& task_id) {
  using Node = std::set<std::string>::node_type;
  Node node = KeptNodes<Node>::take();
  // The thread has no kept node, so the set allocates one, which drop_inflight_task can keep
  // later.
  if (node.empty()) {
    session.inflight_task_ids.insert(task_id);
    return;
  }
  // Assigned into the node's existing string, which reuses its room when the id fits.
  node.value() = task_id;
  auto r = session.inflight_task_ids.insert(std::move(node));
  // After an insertion r.node is empty; it holds the node only for a duplicate.
  KeptNodes<Node>::give(std::move(r.node));  // the id was there already
}

void drop_inflight_task(SessionContext& session, const std::string& task_id) {
  using Node = std::set<std::string>::node_type;
  // An id that is not in the set gives an empty node, and nothing happens.
  Node node = session.inflight_task_ids.extract(task_id);
  // A node whose text kept_text turns down is freed when node goes out of scope.
  if (!node.empty() && kept_text(node.value())) KeptNodes<Node>::give(std::move(node));
}

void SessionStore::remove_inflight_task(std::string_view id, const std::string& task_id) {
  if (auto s = sessions_.get_mut(id)) drop_inflight_task(*s, task_id);
}

std::unordered_map<std::string, std::size_t> SessionStore::counts_by_client() const {
  std::unordered_map<std::string, std::size_t> counts;
  // Walks all sessions on each call; a client without sessions has no entry, not a zero.
  sessions_.for_each(
      [&](const std::string&, const SessionContext& s) { ++counts[s.client_peer_id]; });
  return counts;
}

std::size_t SessionStore::len() const {
  return sessions_.size();
}

void SessionStore::for_each(const std::function<void(const SessionContext&)>& fn) const {
  sessions_.for_each([&](const std::string&, const SessionContext& s) { fn(s); });
}

std::vector<nlohmann::json> SessionStore::listing() const {
  std::vector<nlohmann::json> out;
  sessions_.for_each([&](const std::string&, const SessionContext& s) {
    // historyLen is the constant 0, whatever the session's history holds.
    out.push_back({{"sessionId", s.session_id},
                   {"clientPeerId", s.client_peer_id},
                   {"capabilityId", s.capability_id},
                   {"createdAt", format_rfc3339(s.created_at)},
                   {"lastUsedAt", format_rfc3339(s.last_used_at)},
                   {"turnCount", s.turn_count},
                   {"historyLen", 0}});
  });
  return out;
}

std::optional<std::pair<std::string, SessionContext>> SessionStore::remove(std::string_view id) {
  return sessions_.remove(id);
}

// Full copies, so that save_all can do its slow writing without holding on to the map.
std::vector<SessionContext> SessionStore::snapshot() const {
  std::vector<SessionContext> out;
  sessions_.for_each([&](const std::string&, const SessionContext& s) { out.push_back(s); });
  return out;
}

void write_history_json(const std::vector<HistoryEntry>& history, std::string& out) {
  // Appends to out and does not clear it, so a caller that wants the JSON alone passes an empty
  // string.
  out += codec::to_json(history);
}

}  // namespace zelk::agent::session
