/*
 * Stores finished results by idempotency key and builds the part of a cap's execution context that
 * dispatch knows. The caller, task and session ids sit in one shared block that the context and
 * the run can both hold. Getters read that block directly, while setters go through own_ids, which
 * copies it first if someone else holds it too. Blocks from kept_call_ids are recycled by the
 * thread that drops them last.
 */
#include "agent/dispatch/exec_context.h"

#include "agent/session/session_context.h"
#include "core/kept_nodes.h"

namespace zelk::agent::dispatch {

void IdempotencyStore::put(std::string key, IdempotencyEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

// The lookup, the expiry test and the removal happen under one lock, so a newer entry put by
// another thread cannot be erased by mistake. The result is returned as a copy.
std::optional<std::string> IdempotencyStore::live_result(const std::string& key, DateTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry that expires exactly at now already counts as expired.
  if (it->second.expires_at > now) return it->second.result;
  entries_.erase(it);
  return std::nullopt;
}

namespace {

// Gives the ids to the thread that drops them last, for its next call; ids whose texts took more
// room than ids need are freed instead.
struct GiveIdsBack {
  void operator()(CallIdTexts* ids) const noexcept {
    if (kept_text(ids->caller_peer_id) && kept_text(ids->task_id))
      KeptObjects<CallIdTexts>::give(ids);
    else
      delete ids;
  }
};

// The getters return references, so the empty texts must outlive the call; a static object does.
const CallIdTexts& no_ids() {
  static const CallIdTexts none;
  return none;
}

// A template because the two make functions bring different session types. With a null session,
// the external session id stays empty and the turn count stays 0.
template <class Session>
BridgeExecInput bridge_input_from_session(const Session* session,
                                          const std::optional<std::string>& owner_fingerprint,
                                          std::vector<std::string> exclude_peer_ids,
                                          bool is_self_call) {
  BridgeExecInput in;
  in.exclude_peer_ids = std::move(exclude_peer_ids);
  in.caller_owner_fingerprint = owner_fingerprint;
  in.is_self_call = is_self_call;
  if (session != nullptr) {
    in.external_session_id = session->external_session_id;
    in.turn_count = session->turn_count;
  }
  return in;
}

}  // namespace

std::shared_ptr<CallIdTexts> kept_call_ids(std::string_view caller_peer_id, std::string&& task_id) {
  // The block may have served an earlier call and still hold its texts, so each of the three
  // fields has to be set or cleared here. A field added to CallIdTexts needs the same.
  CallIdTexts* ids = KeptObjects<CallIdTexts>::take();
  ids->caller_peer_id.assign(caller_peer_id);  // into the kept room
  ids->task_id = std::move(task_id);
  ids->session_id.reset();
  // The shared count takes a kept block too.
  return std::shared_ptr<CallIdTexts>(ids, GiveIdsBack(), KeptBlockAllocator<CallIdTexts>());
}

const std::string& BridgeExecInput::caller_peer_id() const {
  return (ids_ ? *ids_ : no_ids()).caller_peer_id;
}

const std::string& BridgeExecInput::task_id() const {
  return (ids_ ? *ids_ : no_ids()).task_id;
}

const std::optional<std::string>& BridgeExecInput::session_id() const {
  return (ids_ ? *ids_ : no_ids()).session_id;
}

// Copy on write: creates a block when there is none, clones it when it is shared, and otherwise
// edits it in place. Without the clone, a setter would change the ids the run reads.
CallIdTexts& BridgeExecInput::own_ids() {
  if (!ids_)
    ids_ = std::make_shared<CallIdTexts>();
  else if (ids_.use_count() > 1)
    ids_ = std::make_shared<CallIdTexts>(*ids_);
  return *ids_;
}

void BridgeExecInput::set_caller_peer_id(std::string id) {
  own_ids().caller_peer_id = std::move(id);
}

void BridgeExecInput::set_task_id(std::string id) {
  own_ids().task_id = std::move(id);
}

void BridgeExecInput::set_session_id(std::optional<std::string> id) {
  own_ids().session_id = std::move(id);
}

BridgeExecInput BridgeExecInput::make(const session::SessionContext* session, CallerContext caller,
                                      std::vector<std::string> exclude_peer_ids,
                                      bool is_self_call) {
  // The fingerprint is copied from caller here, before the texts of caller are moved out below.
  BridgeExecInput in = bridge_input_from_session(session, caller.owner_fingerprint,
                                                 std::move(exclude_peer_ids), is_self_call);
  // The session id comes from the session itself; the one in caller is not read.
  in.ids_ = std::make_shared<CallIdTexts>(
      std::move(caller.caller_peer_id), std::move(caller.task_id),
      session != nullptr ? std::optional<std::string>(session->session_id) : std::nullopt);
  return in;
}

BridgeExecInput BridgeExecInput::make(const session::SessionRef& session,
                                      std::shared_ptr<CallIdTexts> ids,
                                      const std::optional<std::string>& owner_fingerprint,
                                      std::vector<std::string> exclude_peer_ids,
                                      bool is_self_call) {
  BridgeExecInput in = bridge_input_from_session(&session, owner_fingerprint,
                                                 std::move(exclude_peer_ids), is_self_call);
  // Shares the caller's block without copying texts. The session id is not taken from session
  // here, so it must already be in ids.
  in.ids_ = std::move(ids);
  return in;
}

}  // namespace zelk::agent::dispatch
