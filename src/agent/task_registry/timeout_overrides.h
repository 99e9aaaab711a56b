#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Three time-out settings whose texts the owner can replace while the daemon runs, through
// the admin API. The texts are kept as given; their readers take them at each use: bridged
// execution (its time limit), the outbound call paths (the per-task limit) and the self-update's
// wait for the restarted daemon to answer.
namespace zelk::agent::task_registry {

struct TimeoutOverrides {
  std::optional<std::string> bridge_timeout_secs;      // ZELK_BRIDGE_TIMEOUT_SECS
  std::optional<std::string> task_timeout_secs;        // ZELK_TASK_TIMEOUT_SECS
  std::optional<std::string> daemon_ready_timeout_ms;  // ZELK_DAEMON_READY_TIMEOUT_MS

  // The three variables as they are now (absent when unset or not UTF-8).
  static TimeoutOverrides from_env();
};

// The process's current overrides, taken from the environment at the first use. Readers
// never wait: a change builds a new value and swaps it in.
std::shared_ptr<const TimeoutOverrides> current_timeout_overrides();

struct TimeoutChange {
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// Replaces the one setting named by `key` (one of the three variable names) and returns its
// old and new text (none clears the setting); none for any other key. Concurrent changes of
// different keys never lose one another.
std::optional<TimeoutChange> set_timeout_override(std::string_view key,
                                                  std::optional<std::string> value);

// The per-task limit in seconds: ZELK_TASK_TIMEOUT_SECS as set now when it is a positive
// number, else `started_with` (the daemon's --task-timeout).
std::uint64_t task_timeout_secs(std::uint64_t started_with);

// How long to wait for a (re)started daemon to answer: ZELK_DAEMON_READY_TIMEOUT_MS as set now
// when it is a positive number, else `fallback`.
std::chrono::milliseconds daemon_ready_timeout(std::chrono::milliseconds fallback);

}  // namespace zelk::agent::task_registry
