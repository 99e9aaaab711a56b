/*
 * Holds one process-wide set of time-out texts behind an atomic shared pointer. The first access
 * fills it from the environment; a change copies the current set, alters one member and swaps the
 * copy in, so a reader keeps a consistent set for as long as it holds the pointer. Texts are
 * stored unchecked: the functions that turn them into limits parse them at each call.
 */
#include "agent/task_registry/timeout_overrides.h"

#include <algorithm>
#include <atomic>

#include "agent/env_settings.h"
#include "core/env.h"

namespace zelk::agent::task_registry {

namespace {

std::atomic<std::shared_ptr<const TimeoutOverrides>>& overrides_slot() {
  static std::atomic<std::shared_ptr<const TimeoutOverrides>> slot{
      std::make_shared<const TimeoutOverrides>(TimeoutOverrides::from_env())};
  return slot;
}

std::optional<std::string> TimeoutOverrides::*member_of(std::string_view key) {
  if (key == "ZELK_BRIDGE_TIMEOUT_SECS") return &TimeoutOverrides::bridge_timeout_secs;
  if (key == "ZELK_TASK_TIMEOUT_SECS") return &TimeoutOverrides::task_timeout_secs;
  if (key == "ZELK_DAEMON_READY_TIMEOUT_MS") return &TimeoutOverrides::daemon_ready_timeout_ms;
  return nullptr;
}

// The setting's number when it is one and not zero.
std::optional<std::uint64_t> positive(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = parse_unsigned(*text);
  // Zero counts as unset, so "0" gives the caller's fallback rather than an instant time-out.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

TimeoutOverrides TimeoutOverrides::from_env() {
  return {env_text("ZELK_BRIDGE_TIMEOUT_SECS"), env_text("ZELK_TASK_TIMEOUT_SECS"),
          env_text("ZELK_DAEMON_READY_TIMEOUT_MS")};
}

std::shared_ptr<const TimeoutOverrides> current_timeout_overrides() {
  return overrides_slot().load();
}

std::optional<TimeoutChange> set_timeout_override(std::string_view key,
                                                  std::optional<std::string> value) {
  const auto member = member_of(key);
  if (member == nullptr) return std::nullopt;
  auto& slot = overrides_slot();
  auto current = slot.load();
  // A failed exchange reloads current, so each retry copies the latest set and keeps another
  // thread's change to a different key. The value is copied into next and moved out only on
  // success, so it is still whole for a retry.
  for (;;) {
    auto next = std::make_shared<TimeoutOverrides>(*current);
    (*next).*member = value;
    if (slot.compare_exchange_weak(current, std::shared_ptr<const TimeoutOverrides>(next)))
      return TimeoutChange{(*current).*member, std::move(value)};
  }
}

std::uint64_t task_timeout_secs(std::uint64_t started_with) {
  return positive(current_timeout_overrides()->task_timeout_secs).value_or(started_with);
}

// The cap applies before the conversion to signed milliseconds: 700000000 becomes 604800000.
std::chrono::milliseconds daemon_ready_timeout(std::chrono::milliseconds fallback) {
  auto ms = positive(current_timeout_overrides()->daemon_ready_timeout_ms);
  if (!ms) return fallback;
  // A week is as good as forever here, and keeps the sum with a clock reading in range.
  return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 7ull * 24 * 3600 * 1000));
}

}  // namespace zelk::agent::task_registry
