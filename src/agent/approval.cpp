/*
 * Keeps the process-wide handles through which the approval gate and the approval API meet, and
 * defines the codecs of the API's request bodies. The gate asks the two getters anew for each call
 * it holds, so a handle set later does not reach a call already held. The grant time is likewise
 * read when a grant is minted. Mutexes guard the handles and the grant time is atomic, so setters
 * and getters may run on different threads.
 */
#include "agent/approval.h"

#include <atomic>

#include "agent/auth_token.h"
#include "agent/env_settings.h"
#include "codec/codec.h"
#include "core/log.h"

namespace zelk::agent::approval {

using codec::field;

ZELK_DEFINE_STRUCT(DecideBody, "DecideBody", field("decision", &DecideBody::decision));

ZELK_DEFINE_STRUCT(CreatePendingBody, "CreatePendingBody",
                   field("peer_id", &CreatePendingBody::peer_id),
                   field("cap_id", &CreatePendingBody::cap_id),
                   field("action", &CreatePendingBody::action),
                   field("kind", &CreatePendingBody::kind), field("tool", &CreatePendingBody::tool),
                   field("session_id", &CreatePendingBody::session_id));

std::optional<DecisionSender> HeldApproval::take_reply() {
  std::lock_guard lock(reply_mutex);
  // Moving out of a std::optional leaves it engaged, so the exchange writes an empty one back and
  // a second caller gets none.
  return std::exchange(reply, std::nullopt);
}

std::optional<std::string> ApprovalApiState::auth_token_from_env() {
  auto value = env_text("ZELK_AUTH_TOKEN");
  if (!value) return std::nullopt;
  // The same reading as the owner's commands: "Bearer <secret>" or the JSON form.
  auto parsed = auth_token::parse(*value);
  // A refused value is reported by a fixed text, without its content, and then counts as no token.
  if (parsed.form == auth_token::TokenForm::refused) {
    log::emit({log::Level::warn, "zelk_agent::approval", std::string(auth_token::kRefusal), {}});
    return std::nullopt;
  }
  if (parsed.form == auth_token::TokenForm::absent) return std::nullopt;
  return std::move(parsed.secret);
}

namespace {

// A handle set once and then only read.
template <class T>
class OnceSlot {
 public:
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    // A null handle does not use up the slot: set(null) followed by set(p) stores p.
    if (!value_) value_ = std::move(value);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

OnceSlot<LinkMap>& link_map_slot() {
  static OnceSlot<LinkMap> slot;
  return slot;
}

OnceSlot<approval_queue::GuardedApprovalQueue>& queue_slot() {
  static OnceSlot<approval_queue::GuardedApprovalQueue> slot;
  return slot;
}

constexpr std::int64_t kDefaultGrantTtlSecs = 3600;
constexpr std::int64_t kGrantTtlUnset = INT64_MIN;
std::atomic<std::int64_t> g_grant_ttl_secs{kGrantTtlUnset};

}  // namespace

void set_global_shared_map(std::shared_ptr<LinkMap> links) {
  link_map_slot().set(std::move(links));
}

std::shared_ptr<LinkMap> global_shared_map() {
  return link_map_slot().get();
}

void set_global_approval_queue(std::shared_ptr<approval_queue::GuardedApprovalQueue> queue) {
  queue_slot().set(std::move(queue));
}

std::shared_ptr<approval_queue::GuardedApprovalQueue> global_approval_queue() {
  return queue_slot().get();
}

void set_approval_grant_ttl_secs(std::int64_t secs) {
  // The swap succeeds only while the slot holds the unset mark: after a set to 600, a set to 60
  // finds 600 and changes nothing.
  std::int64_t unset = kGrantTtlUnset;
  g_grant_ttl_secs.compare_exchange_strong(unset, secs);
}

std::int64_t approval_grant_ttl_secs() {
  const std::int64_t v = g_grant_ttl_secs.load();
  return v == kGrantTtlUnset ? kDefaultGrantTtlSecs : v;
}

}  // namespace zelk::agent::approval
