#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "agent/approval_queue.h"
#include "core/datetime.h"

namespace zelk::agent::consent {
class AuditLog;
}

// The owner's answers to a bridged coding agent's tool uses. The agent's tool-use hook asks
// the approval API before each use; a live grant for the cap, tool and session answers at
// once, otherwise the owner decides an L2 row and the decision is stored as a grant for the
// approval grant time-to-live. Grants live in memory only.
namespace zelk::agent::bridge {

using approval_queue::ApprovalDecision;

enum class BridgePermissionKeyError { EmptyCapId, EmptyTool, IllegalChar, TooLong };
std::string_view error_name(BridgePermissionKeyError e);

// Cap, tool and optional session, each trimmed; two keys match only when all three do.
struct BridgePermissionKey {
  std::string cap_id;
  std::string tool;
  std::optional<std::string> session_id;  // empty after trimming counts as absent

  // Each part trimmed of Unicode white space, at most 512 bytes, free of control, bidi and
  // zero-width characters; the first failing part decides the error.
  static std::variant<BridgePermissionKey, BridgePermissionKeyError> make(
      std::string_view cap_id, std::string_view tool, std::optional<std::string_view> session_id);

  friend bool operator==(const BridgePermissionKey&, const BridgePermissionKey&) = default;
};

struct BridgePermissionKeyHash {
  std::size_t operator()(const BridgePermissionKey& k) const noexcept;
};

struct BridgePermissionGrant {
  ApprovalDecision decision;
  DateTime expires_at;
};

enum class BridgePermissionDecision : std::uint8_t { allow = 0, deny = 1, ask = 2 };

// The store's "now": the system time, but never earlier than a value it returned before.
class PermissionClock {
 public:
  using Source = std::function<DateTime()>;
  explicit PermissionClock(Source source = now_utc) : source_(std::move(source)) {}
  DateTime now();

 private:
  std::mutex mutex_;
  Source source_;
  DateTime last_{};
};

enum class BridgePermissionMintError { PastExpiry };

class BridgePermissionStore {
 public:
  explicit BridgePermissionStore(PermissionClock::Source clock = now_utc)
      : clock_(std::move(clock)) {}

  // The live grant's decision, or ask; an expired grant is removed on the way.
  BridgePermissionDecision check(const BridgePermissionKey& key);

  // Stores a grant valid for `ttl_secs` from now, replacing any grant of the key.
  std::optional<BridgePermissionMintError> store(const BridgePermissionKey& key,
                                                 ApprovalDecision decision, std::int64_t ttl_secs);

  // One bridge_permission_decided line each; a failed append is logged.
  static void audit_decision(consent::AuditLog& audit, const BridgePermissionKey& key, bool deny);
  static void audit_ask(consent::AuditLog& audit, const BridgePermissionKey& key);

 private:
  PermissionClock clock_;
  std::mutex mutex_;
  std::unordered_map<BridgePermissionKey, BridgePermissionGrant, BridgePermissionKeyHash> grants_;
};

// Stores the owner's decision on an L2 row as a grant for the row's cap, tool and session,
// valid for the approval grant time-to-live; nothing for an L1 row or without a store.
void mint_l2_from_approval(BridgePermissionStore* store, const approval_queue::ApprovalRow& row,
                           ApprovalDecision decision);

}  // namespace zelk::agent::bridge
