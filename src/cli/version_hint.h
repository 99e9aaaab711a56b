#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "codec/declare.h"
#include "core/result.h"

// Tells an interactive user that a newer version is published, asking the package registry
// at most about once a day: the answer is kept in version-check.json in the state directory.
// The daemon refreshes a stale cache in the background at start; the REPL shows the hint.
namespace zelk::cli::version_hint {

struct CachedCheck {
  std::string latest;
  std::int64_t checked_at = 0;  // Unix seconds of the answer
  std::string registry;         // as configured, untrimmed (information only)
  std::string pkg;

  static std::optional<CachedCheck> load();
  Result<void> save() const;
  // At most 86400 seconds old and not dated in the future.
  bool fresh(std::int64_t now_secs) const;
};
ZELK_CODEC(CachedCheck);

std::int64_t now_secs();

// Asks the registry's "latest" dist tag and saves the cache; none on any failure.
boost::asio::awaitable<std::optional<std::string>> request_latest(
    std::chrono::milliseconds timeout);
// The daemon's background refresh (8-second limit); silent.
boost::asio::awaitable<void> refresh_version_cache();
// Starts the refresh in the background when the cache is absent or stale; returns at once.
boost::asio::awaitable<void> refresh_version_cache_if_stale();
// The REPL's start-up step: prints the hint to standard error when a newer version is known.
boost::asio::awaitable<void> show_version_hint();
// The hint line for these versions.
std::string hint_line(const std::string& current, const std::string& latest);

}  // namespace zelk::cli::version_hint
