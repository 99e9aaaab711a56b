#include "core/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

using namespace std::chrono;

// Times written one after the other on one thread: the same second again (with and without a
// fraction), the seconds around it, the same time of day on other days, before the epoch.
TEST(DateTimeText, OneAfterAnotherOnOneThread) {
  const DateTime base = sys_days(year(2026) / 12 / 16) + hours(10) + minutes(59) + seconds(59);
  struct Case {
    DateTime at;
    bool offset;
    std::string text;
  };
  const DateTime epoch{};
  for (const Case& c : {
           Case{base, false, "2026-12-16T10:59:59Z"},
           Case{base + nanoseconds(7), false, "2026-12-16T10:59:59.000000007Z"},
           Case{base + milliseconds(250), true, "2026-12-16T10:59:59.250+00:00"},
           Case{base, false, "2026-12-16T10:59:59Z"},
           Case{base + seconds(1), false, "2026-12-16T11:00:00Z"},
           Case{base + seconds(1) - nanoseconds(1), false, "2026-12-16T10:59:59.999999999Z"},
           Case{base + days(1), false, "2026-12-17T10:59:59Z"},
           Case{base - days(365), false, "2025-12-16T10:59:59Z"},
           Case{base + seconds(1) + microseconds(5), false, "2026-12-16T11:00:00.000005Z"},
           Case{epoch, false, "1970-01-01T00:00:00Z"},
           Case{epoch - milliseconds(500), false, "1969-12-31T23:59:59.500Z"},
           Case{epoch - seconds(1), false, "1969-12-31T23:59:59Z"},
           Case{epoch - nanoseconds(1), true, "1969-12-31T23:59:59.999999999+00:00"},
           Case{epoch + nanoseconds(1), false, "1970-01-01T00:00:00.000000001Z"},
           Case{base + nanoseconds(123456789), false, "2026-12-16T10:59:59.123456789Z"},
           Case{base + microseconds(987654), true, "2026-12-16T10:59:59.987654+00:00"},
       }) {
    char buf[kRfc3339Max];
    const std::size_t n = format_rfc3339_to(buf, c.at, c.offset);
    EXPECT_EQ(std::string(buf, n), c.text);
    EXPECT_EQ(format_rfc3339(c.at, c.offset), c.text);
  }
}

}  // namespace
}  // namespace zelk
