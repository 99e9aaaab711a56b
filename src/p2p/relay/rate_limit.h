#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

// Token buckets by key (a peer id, an IP address): each key may take `burst` permits at
// once, and gets one back every `interval`.
namespace zelk::p2p::relay {

struct RateLimit {
  std::uint32_t burst = 0;
  std::chrono::steady_clock::duration interval{};
  bool operator==(const RateLimit&) const = default;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(RateLimit limit) : limit_(limit) {}

  // Whether `key` has a permit now (nothing is taken).
  bool allows(const std::string& key, Clock::time_point now);
  // Takes a permit of `key`; callers check allows() first.
  void take(const std::string& key, Clock::time_point now);

  // Keys with a bucket that is not full (full buckets are forgotten).
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint32_t tokens = 0;
    Clock::time_point refilled;
  };
  void refill(Bucket& b, Clock::time_point now) const;
  void prune(Clock::time_point now);

  RateLimit limit_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zelk::p2p::relay
