#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/datetime.h"

namespace zelk::agent::session {
struct SessionContext;
struct SessionRef;
}  // namespace zelk::agent::session

// What dispatch hands a cap together with its input: who calls, in which session, and the
// call metadata read from the in-band input keys.
namespace zelk::agent::dispatch {

// What a finished run leaves under the caller's idempotency key until it expires: the
// SHA-256 of its result written as compact JSON.
struct IdempotencyEntry {
  std::string result;  // the digest in 64 lower-case hexadecimal digits
  DateTime expires_at;
  crypto::Sha256 digest{};  // the same digest as bytes
};

// The node's results by idempotency key. The task runner stores; the boundary check reads
// and drops entries it finds expired; nothing else sweeps them.
class IdempotencyStore {
 public:
  // Stores the entry, replacing an older one under the same key.
  void put(std::string key, IdempotencyEntry entry);
  // The stored result when its entry expires later than `now`; an entry that expired at or
  // before `now` is removed and none returned.
  std::optional<std::string> live_result(const std::string& key, DateTime now);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, IdempotencyEntry> entries_;
};

// What the node believes about the caller of one task. The owner fingerprint is present only
// for a caller certificate that verified and whose owner is not revoked.
struct CallerContext {
  std::string caller_peer_id;
  std::string task_id;
  std::string cap_id;
  std::optional<std::string> owner_fingerprint;
  std::optional<std::string> session_id;
  bool async_mode = false;
};

// Who calls, under which task and in which session: texts that a served call's context and
// its run both read, kept once for both.
struct CallIdTexts {
  std::string caller_peer_id;
  std::string task_id;
  std::optional<std::string> session_id;
};

// The ids of one served call: the caller's peer id (copied) and the task id (taken), no session
// id yet. Ids are made and dropped with every call: they come from ones the thread keeps, with
// the room their texts took, so that copying the caller's id in takes no allocation.
std::shared_ptr<CallIdTexts> kept_call_ids(std::string_view caller_peer_id, std::string&& task_id);

// The part of the execution context that comes from dispatch's own state.
struct BridgeExecInput {
  std::vector<std::pair<std::string, nlohmann::json>> inband_pairs;  // empty when built here
  std::vector<std::string> exclude_peer_ids;
  std::optional<std::string> caller_owner_fingerprint;
  std::optional<std::string> external_session_id;
  std::uint32_t turn_count = 0;
  bool is_self_call = false;
  bool reserved_flag = false;  // set by the executing code; false when built here

  // The caller's peer id, the task id and the session id (empty when never set). They may be
  // shared with the run the context goes with and with copies of the context: a setter gives
  // this context texts of its own first.
  const std::string& caller_peer_id() const;
  const std::string& task_id() const;
  const std::optional<std::string>& session_id() const;
  void set_caller_peer_id(std::string id);
  void set_task_id(std::string id);
  void set_session_id(std::optional<std::string> id);

  // From the session (when the call has one), what the node believes about the caller (its
  // texts taken), and the request.
  static BridgeExecInput make(const session::SessionContext* session, CallerContext caller,
                              std::vector<std::string> exclude_peer_ids, bool is_self_call);
  // From the call's ids (kept, not copied: the session id already set in them), the session
  // the call took them from, the owner the node believes the caller has, and the request.
  static BridgeExecInput make(const session::SessionRef& session, std::shared_ptr<CallIdTexts> ids,
                              const std::optional<std::string>& owner_fingerprint,
                              std::vector<std::string> exclude_peer_ids, bool is_self_call);

 private:
  CallIdTexts& own_ids();
  std::shared_ptr<CallIdTexts> ids_;
};

struct ExecContext {
  BridgeExecInput bridge;
  std::vector<std::string> granted_reverse_tools;  // "reverse:<tool>", first-seen order
  std::optional<std::string> workspace_dir;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_span_id;
  std::optional<DateTime> deadline;
  std::shared_ptr<void> runtime_handle;  // left empty by dispatch; the executing code may set it
  std::shared_ptr<IdempotencyStore> idempotency;
};

}  // namespace zelk::agent::dispatch
