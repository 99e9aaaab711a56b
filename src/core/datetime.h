#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelk {

// An instant in UTC with nanosecond precision, as date-time members hold it.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

DateTime now_utc();

// RFC 3339 text in UTC: "2026-12-12T16:55:09Z", with ".120", ".001500" or ".000000123" only
// when the sub-second part is not zero. `offset_suffix` writes "+00:00" in place of "Z".
std::string format_rfc3339(DateTime t, bool offset_suffix = false);
// The same text written into `out`, which has room for kRfc3339Max bytes; its length.
inline constexpr std::size_t kRfc3339Max = 48;
std::size_t format_rfc3339_to(char* out, DateTime t, bool offset_suffix = false);

// Reads RFC 3339 text with any offset and converts it to UTC. Failures use the texts
// "input contains invalid characters", "premature end of input", "trailing input" and
// "input is out of range".
Result<DateTime> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(DateTime t);
DateTime from_unix_millis(std::int64_t ms);

}  // namespace zelk
