/*
 * Defines the JSON form of user actions and the in-memory store behind them. Producers add actions
 * and leases under an action id, list_pending() hands out copies, and complete() removes both.
 * Readers take shared locks and writers exclusive ones, each on the part they touch.
 */
#include "user_action/dispatcher.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "codec/codec.h"

namespace zelk::user_action {

using codec::field;

// These words are what the JSON carries, so changing one breaks whoever reads or sends the old
// word.
ZELK_DEFINE_WORDS(UserActionKind, "UserActionKind",
                  {UserActionKind::oauth_device_code, "o-auth-device-code"},
                  {UserActionKind::open_url_only, "open-url-only"},
                  {UserActionKind::paste_secret, "paste-secret"},
                  {UserActionKind::totp_code, "totp-code"});

ZELK_FIELDS(ExpectSecret, field("formatHint", &ExpectSecret::format_hint));
ZELK_DEFINE_TAGGED(ExpectedResponse, "ExpectedResponse", "kind",
                   codec::unit_variant<ExpectNone>("none", "None"),
                   codec::variant<ExpectSecret>("secret", "Secret", zelk_fields_ExpectSecret),
                   codec::unit_variant<ExpectSignedAssertion>("signed-assertion",
                                                              "SignedAssertion"));

ZELK_DEFINE_STRUCT(UserActionDescriptor, "UserActionDescriptor",
                   field("kind", &UserActionDescriptor::kind),
                   field("title", &UserActionDescriptor::title),
                   field("instructions", &UserActionDescriptor::instructions),
                   field("url", &UserActionDescriptor::url).or_default(),
                   field("userCode", &UserActionDescriptor::user_code).or_default(),
                   field("expectedResponse", &UserActionDescriptor::expected_response),
                   field("expiresAt", &UserActionDescriptor::expires_at).or_default());

nlohmann::json to_listing_json(const UserAction& action) {
  return {{"descriptor", codec::to_value(action.descriptor)}, {"id", action.id}};
}

std::vector<UserAction> UserActionDispatcher::list_pending() const {
  std::shared_lock lock(pending_mutex_);
  std::vector<UserAction> out;
  out.reserve(pending_.size());
  for (const auto& [id, action] : pending_) out.push_back(action);
  // The map has no useful order, so sorting supplies it. Actions with equal stamps keep the map's
  // order, which need not be the order they were added in.
  std::stable_sort(out.begin(), out.end(),
                   [](const UserAction& a, const UserAction& b) { return a.stamp < b.stamp; });
  return out;
}

std::optional<std::string> UserActionDispatcher::routing_override() const {
  std::shared_lock lock(override_mutex_);
  return override_;
}

void UserActionDispatcher::set_routing_override(std::string peer_id) {
  std::unique_lock lock(override_mutex_);
  override_ = std::move(peer_id);
}

// The two removals are separate steps, so another thread can briefly see the action still pending
// with its lease gone.
void UserActionDispatcher::complete(std::string_view id) {
  const std::string key(id);
  {
    std::unique_lock lock(leases_mutex_);
    leases_.erase(key);
  }
  std::unique_lock lock(pending_mutex_);
  pending_.erase(key);
}

void UserActionDispatcher::add_pending(UserAction action) {
  std::unique_lock lock(pending_mutex_);
  // Copied before `action` is moved into the map, as the move takes its id along.
  std::string key = action.id;
  pending_.insert_or_assign(std::move(key), std::move(action));
}

// Does not check that the action is pending. A second lease for the same id replaces the first.
void UserActionDispatcher::add_lease(std::string id, Lease lease) {
  std::unique_lock lock(leases_mutex_);
  leases_.insert_or_assign(std::move(id), std::move(lease));
}

bool UserActionDispatcher::has_lease(std::string_view id) const {
  std::shared_lock lock(leases_mutex_);
  // The map is keyed by std::string without transparent hashing, so the lookup needs an owned
  // string.
  return leases_.count(std::string(id)) != 0;
}

}  // namespace zelk::user_action
