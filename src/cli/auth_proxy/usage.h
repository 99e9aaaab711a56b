#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"

// What one provider's credential proxy has passed through: the file
// auth-proxy/usage-<provider id>.json, which feeds the proxy's request and token limits.
namespace zelk::cli::auth_proxy {

// Token counters of the current UTC day and month.
struct UsageCounters {
  std::string day_start;    // the day the day counters belong to, "%Y-%m-%d"
  std::string month_start;  // the month the month counters belong to, "%Y-%m"
  std::uint64_t input_day = 0;
  std::uint64_t output_day = 0;
  std::uint64_t input_month = 0;
  std::uint64_t output_month = 0;

  // Starts a fresh day (and month) period when `today` (`this_month`) differs from the one
  // the counters belong to; an empty start always does.
  void roll(std::string_view today, std::string_view this_month);

  friend bool operator==(const UsageCounters&, const UsageCounters&) = default;
};
ZELK_CODEC(UsageCounters);

struct AuthProxyUsage {
  // Times of the requests passed through, in milliseconds since the Unix epoch.
  std::vector<std::int64_t> requests;
  UsageCounters tokens;

  // Requests older than a day are forgotten.
  static constexpr std::int64_t kRequestWindowMs = 86'400'000;

  // Brings the file up to date at `now_ms`: drops the requests that lie a day or more in the
  // past and rolls the counters to the given local day and month.
  void bring_up_to_date(std::int64_t now_ms, std::string_view today, std::string_view this_month);

  friend bool operator==(const AuthProxyUsage&, const AuthProxyUsage&) = default;
};
ZELK_CODEC(AuthProxyUsage);

}  // namespace zelk::cli::auth_proxy
