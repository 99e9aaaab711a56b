#include "agent/dispatch/exec_context.h"

#include "agent/session/session_context.h"

namespace zelk::agent::dispatch {

void IdempotencyStore::put(std::string key, IdempotencyEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<std::string> IdempotencyStore::live_result(const std::string& key, DateTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires_at > now) return it->second.result;
  entries_.erase(it);
  return std::nullopt;
}

namespace {

template <class Session>
BridgeExecInput bridge_input_from_session(const Session* session, const CallerContext& caller,
                                          std::vector<std::string> exclude_peer_ids,
                                          bool is_self_call) {
  BridgeExecInput in;
  in.caller_peer_id = caller.caller_peer_id;
  in.exclude_peer_ids = std::move(exclude_peer_ids);
  in.caller_owner_fingerprint = caller.owner_fingerprint;
  in.task_id = caller.task_id;
  in.is_self_call = is_self_call;
  if (session != nullptr) {
    in.session_id = session->session_id;
    in.external_session_id = session->external_session_id;
    in.turn_count = session->turn_count;
  }
  return in;
}

}  // namespace

BridgeExecInput BridgeExecInput::make(const session::SessionContext* session,
                                      const CallerContext& caller,
                                      std::vector<std::string> exclude_peer_ids,
                                      bool is_self_call) {
  return bridge_input_from_session(session, caller, std::move(exclude_peer_ids), is_self_call);
}

BridgeExecInput BridgeExecInput::make(const session::SessionRef& session,
                                      const CallerContext& caller,
                                      std::vector<std::string> exclude_peer_ids,
                                      bool is_self_call) {
  return bridge_input_from_session(&session, caller, std::move(exclude_peer_ids), is_self_call);
}

}  // namespace zelk::agent::dispatch
