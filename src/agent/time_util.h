#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/datetime.h"

// Date-time arithmetic of the serving side that must not overflow.
namespace zelk::agent {

// t + d, or none when the result does not fit a DateTime.
inline std::optional<DateTime> checked_add(DateTime t, std::chrono::nanoseconds d) {
  std::int64_t sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return DateTime(std::chrono::nanoseconds(sum));
}

// t + secs seconds, or none when that does not fit.
inline std::optional<DateTime> checked_add_seconds(DateTime t, std::int64_t secs) {
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns)) return std::nullopt;
  return checked_add(t, std::chrono::nanoseconds(ns));
}

// t + secs seconds, held at the last (or first) representable instant.
inline DateTime saturating_add_seconds(DateTime t, std::int64_t secs) {
  if (auto r = checked_add_seconds(t, secs)) return *r;
  return DateTime(std::chrono::nanoseconds(secs > 0 ? std::numeric_limits<std::int64_t>::max()
                                                    : std::numeric_limits<std::int64_t>::min()));
}

// to - from in whole milliseconds, truncated toward zero (negative when `to` is earlier).
inline std::int64_t millis_between(DateTime from, DateTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace zelk::agent
