#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"
#include "core/sharded_map.h"
#include "sandbox/sandbox.h"

namespace zelk::agent::breaker {
class CapBreaker;
}

// Per-cap call statistics: every finished call, served here or made to another peer, is
// noted under the cap's id; the status routes report the figures, and the same notes drive
// the circuit breaker once the node has attached it.
namespace zelk::agent::stats {

struct CapStatsEntry {
  static constexpr std::size_t kMaxSamples = 256;

  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
  double avg_latency_ms = 0;  // exponentially weighted: 0.8 old + 0.2 new
  std::optional<DateTime> last_invoked_at;
  std::optional<std::string> last_error;
  // The latest 256 latencies in a ring: a full ring's next sample takes the oldest one's place,
  // at `oldest`; no allocation per call.
  std::array<std::uint64_t, kMaxSamples> samples{};
  std::size_t sample_count = 0;
  std::size_t oldest = 0;
  // The breaker's mark (CapBreaker::changes) when its last note left the cap's entry settled,
  // else 0: while the mark holds, a success would leave that entry as it is.
  std::uint64_t breaker_settled_at = 0;

  void add_sample(std::uint64_t latency_ms);
  // The samples, oldest first.
  std::vector<std::uint64_t> samples_in_order() const;
};

// A cap's figures as the status routes show them (the samples are not written).
struct CapStatsSnapshot {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
  double avg_latency_ms = 0;
  std::optional<std::uint64_t> p50_latency_ms;
  std::optional<std::uint64_t> p99_latency_ms;
  std::vector<std::uint64_t> latency_samples;
  std::optional<DateTime> last_invoked_at;
  std::optional<std::string> last_error;
};
ZELK_CODEC(CapStatsSnapshot);

class CapStats {
 public:
  static constexpr std::size_t kMaxSamples = CapStatsEntry::kMaxSamples;

  // Notes one finished call; with a breaker attached, also moves the cap's breaker and logs
  // a state change ("cap lifecycle transition", target zelk::breaker).
  void note_outcome(std::string_view cap_id, bool ok, std::uint64_t latency_ms,
                    std::optional<std::string_view> error = std::nullopt);
  void note_outcome(std::string_view cap_id, bool ok, std::uint64_t latency_ms,
                    std::optional<std::string_view> error, DateTime now);
  // The same for a caller that has the id's hash already (ShardedMap<std::string, ...>::hash_of,
  // the same for every map keyed by text), which is then not worked out again.
  void note_outcome(std::string_view cap_id, std::size_t cap_hash, bool ok,
                    std::uint64_t latency_ms, std::optional<std::string_view> error);
  void note_outcome(std::string_view cap_id, std::size_t cap_hash, bool ok,
                    std::uint64_t latency_ms, std::optional<std::string_view> error, DateTime now);

  // Every cap's figures with p50 and p99 of its samples; shards are read one at a time.
  std::unordered_map<std::string, CapStatsSnapshot> snapshot() const;

  // Sets the node's breaker; only the first call has an effect.
  void attach_breaker(std::shared_ptr<breaker::CapBreaker> breaker);
  // The attached breaker, or none.
  breaker::CapBreaker* breaker() const;

 private:
  void note_hashed(std::string_view cap_id, std::size_t cap_hash, bool ok, std::uint64_t latency_ms,
                   std::optional<std::string_view> error, DateTime now);

  ShardedMap<std::string, CapStatsEntry> entries_;
  std::once_flag breaker_once_;
  std::shared_ptr<breaker::CapBreaker> breaker_;
  std::atomic<breaker::CapBreaker*> breaker_ready_{nullptr};
};

// The sandbox levels a cap may ask for, L0 to L3 (the sandbox's own).
using sandbox::parse_sandbox_level;
using sandbox::SandboxLevel;

}  // namespace zelk::agent::stats
