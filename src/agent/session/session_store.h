#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/session/session_context.h"
#include "core/result.h"
#include "core/sharded_map.h"

namespace zelk::sqlite {
class Database;
}

// The server-side conversation sessions of the caps this node serves. A session ties the
// calls of one caller to one cap together: ids, times, the number of answered turns, the
// bridged tool's own session id and working directory, and its running tasks. Sessions
// expire after a time-to-live without use, are capped per caller, and persist in the table
// `sessions` of an SQLite database (a path ending in .db) or in one JSON file.
namespace zelk::agent::session {

struct SessionSettings {
  std::optional<std::filesystem::path> sessions_path;  // none: memory only
  std::chrono::milliseconds ttl{1'800'000};
  std::uint64_t max_sessions = 200;  // enforced by the node's sweep
  std::uint64_t max_sessions_per_client = 10;

  // ZELK_SESSION_TTL_MS, ZELK_MAX_SESSIONS and ZELK_MAX_SESSIONS_PER_CLIENT; the path is
  // `configured` when given, else ZELK_SESSIONS_PATH when set and not empty.
  static SessionSettings from_env(std::optional<std::filesystem::path> configured = std::nullopt);
};

class SessionStore {
 public:
  using Map = ShardedMap<std::string, SessionContext>;

  explicit SessionStore(SessionSettings settings);
  // Runs a save that is still waiting in its delay, then stops the saver.
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const SessionSettings& settings() const { return settings_; }

  // The live session named by `id` (any caller naming it gets it; its last use is touched),
  // or a new session under `id` (a fresh UUID when none) replacing an expired one. None when
  // the client already holds max_sessions_per_client sessions, expired ones included.
  std::optional<SessionContext> get_or_create(std::optional<std::string_view> id,
                                              std::string_view client, std::string_view cap);
  // get_or_create handing back only what a call takes from the session. The session's id is
  // the one given, when given (moved into the answer, not copied from the session).
  std::optional<SessionRef> get_or_create_ref(std::optional<std::string> id,
                                              std::string_view client, std::string_view cap);
  // The most recently used live session of exactly this client and cap.
  std::optional<std::string> find_for_caller(std::string_view client, std::string_view cap) const;
  // The two steps of a call that picks its session, for a time `now` of the store's clock the
  // caller read once for both.
  std::optional<SessionRef> get_or_create_ref(std::optional<std::string> id,
                                              std::string_view client, std::string_view cap,
                                              DateTime now);
  std::optional<std::string> find_for_caller(std::string_view client, std::string_view cap,
                                             DateTime now) const;

  std::optional<SessionContext> get_cloned(std::string_view id) const;
  // Access that keeps the session's shard locked until the guard goes; release it before
  // calling the store again.
  Map::ReadGuard get(std::string_view id) const;
  Map::WriteGuard get_mut(std::string_view id);
  // The same for an id whose hash the caller has (SessionRef::id_hash).
  Map::WriteGuard get_mut(std::string_view id, std::size_t id_hash);

  // Touches the session; an "assistant" turn also counts (saturating). The content is not
  // kept.
  void touch_turn(std::string_view id, std::string_view role, const nlohmann::json& content);
  // Stores the tool's session id (touching the session) and schedules a save, unless it is
  // already the stored one.
  void set_external_session_id(std::string_view id, std::string_view external);
  // Stores the tool's working directory once and schedules a save.
  void set_cap_cwd(std::string_view id, const std::filesystem::path& dir);
  void remove_inflight_task(std::string_view id, const std::string& task_id);

  // Sessions per client, expired ones included.
  std::unordered_map<std::string, std::size_t> counts_by_client() const;
  std::size_t len() const;
  // Visits every session once, shard by shard under each shard's read lock.
  void for_each(const std::function<void(const SessionContext&)>& fn) const;
  // The GET /sessions objects: capabilityId, clientPeerId, createdAt, historyLen (0),
  // lastUsedAt, sessionId, turnCount.
  std::vector<nlohmann::json> listing() const;
  std::optional<std::pair<std::string, SessionContext>> remove(std::string_view id);

  // Ends a session for good: deletes its files, drops it and saves at once (also when the
  // id is not held).
  void end_session(std::string_view id);
  // Deletes the session's caller workspaces under every cap and caller, and its outside
  // agent transcript; nothing for an id that is not held.
  void purge_session_files(std::string_view id) const;
  // Saves 500 ms after the last of a burst of calls; nothing without a path.
  void schedule_persist();

  // Writes every session to the path (nothing without one); failures are logged.
  void save_all();
  // Inserts the stored sessions that have not expired; failures are logged. Called once,
  // before the store is shared.
  void load();

  // Times of the store's decisions; tests move them.
  std::function<DateTime()> clock = now_utc;

 private:
  // get_or_create with what it hands back taken by `take` from the session and the hash of
  // its id.
  template <class Take>
  auto get_or_create_with(std::optional<std::string_view> id, std::string_view client,
                          std::string_view cap, DateTime now, Take take)
      -> std::optional<decltype(take(std::declval<const SessionContext&>(), std::size_t{}))>;
  void saver_loop();
  std::vector<SessionContext> snapshot() const;
  void save_sqlite(const std::filesystem::path& path, const std::vector<SessionContext>& sessions);
  void save_json(const std::filesystem::path& path, const std::vector<SessionContext>& sessions);
  Result<std::vector<SessionContext>> read_sqlite(const std::filesystem::path& path, DateTime now);

  SessionSettings settings_;
  Map sessions_;
  std::mutex create_mutex_;  // makes the per-client count and the insertion one step
  std::mutex save_mutex_;    // one save at a time, each with a fresh snapshot

  std::mutex saver_mutex_;
  std::condition_variable saver_cv_;
  std::optional<std::chrono::steady_clock::time_point> save_due_;
  bool saver_stop_ = false;
  std::thread saver_;
};

// Opens (creating it and its directory) the database with the write-ahead journal, a 1 s
// busy time-out and NORMAL sync, and brings the `sessions` table up to date.
Result<sqlite::Database> open_sessions_db(const std::filesystem::path& path);

// Appends the history as a compact JSON array ("[]" when empty).
void write_history_json(const std::vector<HistoryEntry>& history, std::string& out);

// Whether the path selects the SQLite form: its final component's extension is exactly "db".
bool uses_sqlite(const std::filesystem::path& path);

}  // namespace zelk::agent::session
