/*
 * Maps the usage tally to and from its JSON form and drops what has gone out of date.
 * bring_up_to_date() trims the request list by age and resets the token counters by calendar key,
 * so the two follow different day boundaries.
 */
#include "cli/auth_proxy/usage.h"

#include <algorithm>

#include "codec/codec.h"

namespace zelk::cli::auth_proxy {

using codec::field;

ZELK_DEFINE_STRUCT(UsageCounters, "UsageCounters",
                   field("dayStart", &UsageCounters::day_start).or_default(),
                   field("monthStart", &UsageCounters::month_start).or_default(),
                   field("inputDay", &UsageCounters::input_day).or_default(),
                   field("outputDay", &UsageCounters::output_day).or_default(),
                   field("inputMonth", &UsageCounters::input_month).or_default(),
                   field("outputMonth", &UsageCounters::output_month).or_default());

ZELK_DEFINE_STRUCT(AuthProxyUsage, "AuthProxyUsage",
                   field("requests", &AuthProxyUsage::requests).or_default(),
                   field("tokens", &AuthProxyUsage::tokens).or_default());

void UsageCounters::roll(std::string_view today, std::string_view this_month) {
  // Any difference resets, including a clock set back to an earlier day. Day and month are tested
  // apart: from the 14th to the 15th only the day counters are cleared.
  if (day_start != today) {
    day_start = today;
    input_day = 0;
    output_day = 0;
  }
  if (month_start != this_month) {
    month_start = this_month;
    input_month = 0;
    output_month = 0;
  }
}

void AuthProxyUsage::bring_up_to_date(std::int64_t now_ms, std::string_view today,
                                      std::string_view this_month) {
  // A request exactly 86,400,000 ms old is dropped; one dated ahead of `now_ms` stays.
  std::erase_if(requests, [&](std::int64_t at) { return now_ms - at >= kRequestWindowMs; });
  tokens.roll(today, this_month);
}

}  // namespace zelk::cli::auth_proxy
