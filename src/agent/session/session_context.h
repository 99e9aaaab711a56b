#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

namespace zelk::agent::session {

// One stored conversation entry; the store keeps none in memory after a load.
struct HistoryEntry {
  std::string role;
  nlohmann::json content;
  DateTime timestamp;
};
ZELK_CODEC(HistoryEntry);

// One server-side session: a series of calls of one caller to one cap. The members up to
// cap_cwd are persisted, in this order; the in-flight task ids live in memory only.
struct SessionContext {
  std::string session_id;
  std::string client_peer_id;  // "restored-by-caller" for sessions restored through the API
  std::string capability_id;
  DateTime created_at;
  DateTime last_used_at;  // drives expiry and find_for_caller
  std::vector<HistoryEntry> history;
  std::uint32_t turn_count = 0;                    // assistant turns, saturating
  std::optional<std::string> external_session_id;  // the bridged tool's own session id
  std::optional<std::string> cap_cwd;              // where the bridged tool ran; set once
  std::set<std::string> inflight_task_ids;
};
ZELK_CODEC(SessionContext);

// Files a task among the session's running tasks and takes it out again. The set's nodes are
// kept by the thread in between, for the next calls' tasks (no allocation per call).
void add_inflight_task(SessionContext& session, const std::string& task_id);
void drop_inflight_task(SessionContext& session, const std::string& task_id);

// What a call takes from its session: its id, the bridged tool's session id and the number of
// answered turns (a copy of these alone, not of the whole session); and the hash of the id,
// with which the call reaches its session again without hashing the id (SessionStore::get_mut).
struct SessionRef {
  std::string session_id;
  std::optional<std::string> external_session_id;
  std::uint32_t turn_count = 0;
  std::size_t id_hash = 0;
};

}  // namespace zelk::agent::session
