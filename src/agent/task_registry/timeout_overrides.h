#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Three time-out settings whose texts the owner can replace while the daemon runs, through
// the admin API. The texts are kept as given; bridged execution reads its time-outs from the
// environment itself.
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

}  // namespace zelk::agent::task_registry
