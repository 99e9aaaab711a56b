/*
 * Remembers allow and deny answers for tool uses and replays them until they expire.
 * BridgePermissionKey::make normalises the cap, tool and session into a key; the store maps that
 * key to a decision and an expiry time taken from its PermissionClock. mint_l2_from_approval fills
 * the store from a decided approval row, and check reads it, answering ask when no live grant
 * exists. Looking up or storing a grant writes no audit entry, so callers record those through the
 * separate audit functions.
 */
#include "agent/bridge/permission.h"

#include "agent/approval.h"
#include "agent/consent.h"
#include "agent/text_util.h"
#include "agent/time_util.h"
#include "core/log.h"

namespace zelk::agent::bridge {

std::string_view error_name(BridgePermissionKeyError e) {
  switch (e) {
    case BridgePermissionKeyError::EmptyCapId:
      return "EmptyCapId";
    case BridgePermissionKeyError::EmptyTool:
      return "EmptyTool";
    case BridgePermissionKeyError::IllegalChar:
      return "IllegalChar";
    case BridgePermissionKeyError::TooLong:
      return "TooLong";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "IllegalChar";
}

namespace {

constexpr std::size_t kMaxPartBytes = 512;

// Covers control characters, zero-width and direction marks, bidi embeddings and overrides, and
// the byte order mark. Most of these do not show, so keys that look alike could otherwise compare
// unequal.
bool illegal_char(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

// The trimmed part, or the error it earns (length and characters; emptiness is the caller's).
std::variant<std::string, BridgePermissionKeyError> key_part(std::string_view raw) {
  // Trimming comes first, so outer white space neither counts towards the limit nor is refused: a
  // tab before the name is dropped, a tab inside it is IllegalChar.
  const std::string_view part = trim_unicode(raw);
  // The limit is in bytes, not characters: 512 pass, 513 do not. Testing it before the scan makes
  // TooLong win over IllegalChar.
  if (part.size() > kMaxPartBytes) return BridgePermissionKeyError::TooLong;
  // next_code_point must advance rest past the character it returns, or the loop would not end.
  for (std::string_view rest = part; !rest.empty();)
    if (illegal_char(next_code_point(rest))) return BridgePermissionKeyError::IllegalChar;
  return std::string(part);
}

void warn_permission(std::string_view target, std::string_view message, std::string_view error) {
  const log::Field fields[] = {{"error", error}};
  log::emit({log::Level::warn, target, message, fields});
}

// Builds and appends one event. A failed append is logged and not reported back, so the caller's
// decision stands either way.
void append_audit(consent::AuditLog& audit, const BridgePermissionKey& key,
                  consent::ConsentDecision decision, std::string note,
                  std::string_view failure_message) {
  consent::AuditEvent event;
  event.at = now_utc();
  event.kind = consent::BridgePermissionDecided{key.tool, key.session_id, std::move(decision),
                                                key.session_id};
  event.peer_id = key.session_id;
  event.cap_id = key.cap_id;
  event.note = std::move(note);
  if (auto r = audit.append(event); !r)
    warn_permission("zelk_agent::bridge::permission", failure_message, r.error().message());
}

}  // namespace

// Checks cap, tool and session in turn and stops at the first error. For example " fs ", "read"
// and a blank session give cap_id "fs", tool "read" and no session, the same key as when no
// session was passed.
std::variant<BridgePermissionKey, BridgePermissionKeyError> BridgePermissionKey::make(
    std::string_view cap_id, std::string_view tool, std::optional<std::string_view> session_id) {
  BridgePermissionKey key;
  auto cap = key_part(cap_id);
  if (auto* e = std::get_if<BridgePermissionKeyError>(&cap)) return *e;
  key.cap_id = std::get<std::string>(std::move(cap));
  if (key.cap_id.empty()) return BridgePermissionKeyError::EmptyCapId;
  auto t = key_part(tool);
  if (auto* e = std::get_if<BridgePermissionKeyError>(&t)) return *e;
  key.tool = std::get<std::string>(std::move(t));
  if (key.tool.empty()) return BridgePermissionKeyError::EmptyTool;
  if (session_id) {
    auto s = key_part(*session_id);
    if (auto* e = std::get_if<BridgePermissionKeyError>(&s)) return *e;
    if (auto& text = std::get<std::string>(s); !text.empty()) key.session_id = std::move(text);
  }
  return key;
}

std::size_t BridgePermissionKeyHash::operator()(const BridgePermissionKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.cap_id);
  h = h * 31 + std::hash<std::string>{}(k.tool);
  // Adding 1 keeps an absent session, which contributes 0, apart from a present one whose hash
  // happens to be 0.
  h = h * 31 + (k.session_id ? std::hash<std::string>{}(*k.session_id) + 1 : 0);
  return h;
}

// Keeps time from running backwards, so a system clock set back cannot revive or prolong a grant
// already measured: readings of 100, 90, 120 return 100, 100, 120. The source runs under the lock
// and must not call now() itself.
DateTime PermissionClock::now() {
  std::lock_guard lock(mutex_);
  last_ = std::max(last_, source_());
  return last_;
}

BridgePermissionDecision BridgePermissionStore::check(const BridgePermissionKey& key) {
  // Read before mutex_ is taken, so the clock's lock and the store's lock are never held together.
  const DateTime now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return BridgePermissionDecision::ask;
  // A grant is dead at its exact expiry time: stored at 100 for 60 seconds, it answers at 159 and
  // is erased at 160.
  if (it->second.expires_at > now)
    return it->second.decision == ApprovalDecision::allow ? BridgePermissionDecision::allow
                                                          : BridgePermissionDecision::deny;
  grants_.erase(it);
  return BridgePermissionDecision::ask;
}

std::optional<BridgePermissionMintError> BridgePermissionStore::store(
    const BridgePermissionKey& key, ApprovalDecision decision, std::int64_t ttl_secs) {
  auto expires_at = checked_add_seconds(clock_.now(), ttl_secs);
  // An expiry that cannot be represented stores nothing and leaves an earlier grant of the key in
  // place.
  if (!expires_at) return BridgePermissionMintError::PastExpiry;
  std::lock_guard lock(mutex_);
  // The latest answer wins: a deny replaces a live allow, and the expiry starts afresh.
  grants_.insert_or_assign(key, BridgePermissionGrant{decision, *expires_at});
  return std::nullopt;
}

void BridgePermissionStore::audit_decision(consent::AuditLog& audit, const BridgePermissionKey& key,
                                           bool deny) {
  using consent::ConsentDecision;
  append_audit(audit, key, deny ? ConsentDecision::Code::deny : ConsentDecision::Code::allow,
               "cap_id=" + key.cap_id + " tool=" + key.tool,
               "bridge permission audit append failed");
}

void BridgePermissionStore::audit_ask(consent::AuditLog& audit, const BridgePermissionKey& key) {
  append_audit(audit, key, consent::ConsentDecision::Code::ask,
               "cap_id=" + key.cap_id + " tool=" + key.tool + " (ask/no-grant)",
               "bridge permission ask-audit append failed");
}

// Failures here are logged, not returned. Without a new grant, check goes on answering as before,
// which is ask if the key had no live one.
void mint_l2_from_approval(BridgePermissionStore* store, const approval_queue::ApprovalRow& row,
                           ApprovalDecision decision) {
  if (store == nullptr || !row.l2) return;
  constexpr std::string_view kTarget = "zelk_agent::approval_api";
  auto key = BridgePermissionKey::make(
      row.cap_id, row.l2->tool,
      row.l2->session_id ? std::optional<std::string_view>(*row.l2->session_id) : std::nullopt);
  if (auto* e = std::get_if<BridgePermissionKeyError>(&key)) {
    warn_permission(kTarget, "bridge permission L2 mint: malformed key, skip", error_name(*e));
    return;
  }
  // store returns an error or nothing, so a true result means no grant was made.
  if (store->store(std::get<BridgePermissionKey>(key), decision,
                   approval::approval_grant_ttl_secs()))
    warn_permission(kTarget, "bridge permission L2 mint failed", "PastExpiry");
}

}  // namespace zelk::agent::bridge
