#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

// Steps that only the node's owner can take (open a page, enter a device code, paste a
// secret, type a one-time code), held in memory while they are pending, with the leases of
// their dispatch and the routing override that names the peer the next action goes to.
namespace zelk::user_action {

// The kind of step: "o-auth-device-code", "open-url-only", "paste-secret", "totp-code".
enum class UserActionKind : std::uint8_t {
  oauth_device_code,
  open_url_only,
  paste_secret,
  totp_code
};
ZELK_CODEC(UserActionKind);

// What comes back when the step is done, tagged by "kind": "none", "secret" (with a
// `formatHint`) or "signed-assertion".
struct ExpectNone {
  friend bool operator==(const ExpectNone&, const ExpectNone&) = default;
};
struct ExpectSecret {
  std::string format_hint;
  friend bool operator==(const ExpectSecret&, const ExpectSecret&) = default;
};
struct ExpectSignedAssertion {
  friend bool operator==(const ExpectSignedAssertion&, const ExpectSignedAssertion&) = default;
};
struct ExpectedResponse : std::variant<ExpectNone, ExpectSecret, ExpectSignedAssertion> {
  using variant::variant;
};
ZELK_CODEC(ExpectedResponse);

// What the owner is asked to do.
struct UserActionDescriptor {
  UserActionKind kind = UserActionKind::open_url_only;
  std::string title;
  std::string instructions;
  std::optional<std::string> url;
  std::optional<std::string> user_code;
  ExpectedResponse expected_response;
  std::optional<DateTime> expires_at;  // shown only; nothing expires an action
};
ZELK_CODEC(UserActionDescriptor);

// When an action was added: orders the listing, never shown.
struct Stamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

struct UserAction {
  std::string id;
  UserActionDescriptor descriptor;
  Stamp stamp;
};

// The JSON form of an action in listings: {"descriptor": {...}, "id": ...}, members sorted,
// absent optional members left out, the stamp not written.
nlohmann::json to_listing_json(const UserAction& action);

// The lease of an action's dispatch: who holds it and its fixed-size data.
struct Lease {
  std::string holder;
  std::array<std::uint8_t, 32> data{};
};

// The daemon's one store of pending actions. Its three parts each have their own lock; no
// operation holds two at once, and none waits on anything but those locks.
class UserActionDispatcher {
 public:
  UserActionDispatcher() = default;
  UserActionDispatcher(const UserActionDispatcher&) = delete;
  UserActionDispatcher& operator=(const UserActionDispatcher&) = delete;

  // Copies of every pending action, earliest stamp first (stable).
  std::vector<UserAction> list_pending() const;
  // The override as it is (reading does not consume it).
  std::optional<std::string> routing_override() const;
  // Replaces the override with the text as given.
  void set_routing_override(std::string peer_id);
  // Drops the action's lease, then the action; ids in neither table change nothing.
  void complete(std::string_view id);

  // The producer side's entries: an action becomes pending under its own id (replacing one
  // of the same id), and a lease is recorded for an action id.
  void add_pending(UserAction action);
  void add_lease(std::string id, Lease lease);
  bool has_lease(std::string_view id) const;

  // Fixed at creation, for the dispatch side: how long an action and a route stay useful.
  const std::chrono::seconds action_ttl{3600};
  const std::chrono::seconds route_ttl{30};

 private:
  mutable std::shared_mutex pending_mutex_;
  std::unordered_map<std::string, UserAction> pending_;
  mutable std::shared_mutex leases_mutex_;
  std::unordered_map<std::string, Lease> leases_;
  mutable std::shared_mutex override_mutex_;
  std::optional<std::string> override_;
};

}  // namespace zelk::user_action
