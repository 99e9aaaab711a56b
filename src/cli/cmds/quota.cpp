#include "cli/cmds/quota.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::quota {

using codec::field;

ZELK_DEFINE_STRUCT(CallerQuota, "CallerQuota",
                   field("dailyTokens", &CallerQuota::daily_tokens).or_default());

ZELK_DEFINE_STRUCT(QuotaConfig, "QuotaConfig",
                   field("defaultDailyTokens", &QuotaConfig::default_daily_tokens).or_default(),
                   field("callers", &QuotaConfig::callers).or_default());

}  // namespace zelk::cli::cmds::quota
