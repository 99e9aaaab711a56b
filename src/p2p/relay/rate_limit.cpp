/*
 * Keeps a token bucket for each key that has taken a permit and brings it up to date from the
 * elapsed time whenever it is touched, so no timer runs; a key without a bucket counts as full.
 */
#include "p2p/relay/rate_limit.h"

namespace zelk::p2p::relay {

namespace {
// Beyond this many tracked keys, full buckets are dropped before a new key is added.
constexpr std::size_t kPruneAbove = 8192;
}  // namespace

void RateLimiter::refill(Bucket& b, Clock::time_point now) const {
  if (limit_.interval <= Clock::duration::zero()) {
    b.tokens = limit_.burst;
    b.refilled = now;
    return;
  }
  if (now <= b.refilled) return;
  // Only whole periods count, and the remainder carries over: with a 120 s interval, a burst of 30
  // and 5 tokens, a refill 300 s later gives 7 tokens and moves `refilled` by 240 s, leaving 60 s
  // toward the next.
  auto periods = static_cast<std::uint64_t>((now - b.refilled) / limit_.interval);
  if (periods == 0) return;
  std::uint64_t tokens = b.tokens + periods;
  if (tokens >= limit_.burst) {
    b.tokens = limit_.burst;
    b.refilled = now;
  } else {
    b.tokens = static_cast<std::uint32_t>(tokens);
    b.refilled += limit_.interval * periods;
  }
}

void RateLimiter::prune(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= limit_.burst ? buckets_.erase(it) : std::next(it);
  }
}

bool RateLimiter::allows(const std::string& key, Clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return limit_.burst > 0;
  refill(it->second, now);
  return it->second.tokens > 0;
}

void RateLimiter::take(const std::string& key, Clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kPruneAbove) prune(now);
    it = buckets_.emplace(key, Bucket{limit_.burst, now}).first;
  }
  refill(it->second, now);
  if (it->second.tokens > 0) --it->second.tokens;
}

}  // namespace zelk::p2p::relay
