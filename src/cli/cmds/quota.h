#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "codec/declare.h"

// Daily token quotas of callers, kept in quotas.json and consulted before each inbound call.
namespace zelk::cli::cmds::quota {

// One caller's override.
struct CallerQuota {
  std::uint64_t daily_tokens = 0;

  friend bool operator==(const CallerQuota&, const CallerQuota&) = default;
};
ZELK_CODEC(CallerQuota);

// The whole of quotas.json.
struct QuotaConfig {
  std::uint64_t default_daily_tokens = 0;      // 0: no default limit
  std::map<std::string, CallerQuota> callers;  // by peer id

  friend bool operator==(const QuotaConfig&, const QuotaConfig&) = default;
};
ZELK_CODEC(QuotaConfig);

}  // namespace zelk::cli::cmds::quota
