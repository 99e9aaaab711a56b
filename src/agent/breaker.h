#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/sharded_map.h"

// The per-cap circuit breaker. Failures that look like rate or quota limits or an unreachable
// backend first mark a cap degraded and then evict it; an evicted cap is refused until the
// node's probe driver (or a successful call) has succeeded twice, probes backing off from
// 5 s to 300 s. Failures of any other kind never move the breaker.
namespace zelk::agent::breaker {

enum class BreakerState : std::uint8_t { available = 0, degraded = 1, evicted = 2 };
// "available", "degraded", "evicted": the names the log and the cap list use.
std::string_view state_name(BreakerState s);

enum class FailureClass : std::uint8_t { rate_limited, transport, other };
// Which class an error text falls in, by the phrases it contains (ASCII case ignored).
FailureClass classify_failure(std::string_view text);

struct BreakerSettings {
  std::vector<std::chrono::seconds> probe_backoff{std::chrono::seconds(5), std::chrono::seconds(30),
                                                  std::chrono::seconds(120),
                                                  std::chrono::seconds(300)};
  double failure_rate_threshold = 0.8;
  std::uint32_t min_samples = 5;
  std::uint32_t window_size = 10;
  std::uint32_t degrade_after = 3;
  std::uint32_t evict_after_extra = 4;
  std::uint32_t recover_after = 2;
};

struct BreakerEntry {
  std::deque<bool> outcome_window;  // true = success, oldest first
  std::uint32_t consecutive_failures = 0;
  std::optional<DateTime> last_failure_at;
  std::optional<DateTime> next_probe_at;  // set only while evicted
  std::uint32_t probe_failures = 0;
  std::uint32_t probe_successes = 0;
  BreakerState state = BreakerState::available;
};

struct Transition {
  BreakerState from;
  BreakerState to;
  friend bool operator==(const Transition&, const Transition&) = default;
};

class CapBreaker {
 public:
  explicit CapBreaker(BreakerSettings settings = {}) : settings_(std::move(settings)) {}

  const BreakerSettings& settings() const { return settings_; }

  // Applies one finished call to the cap's entry (created when missing); a failure's class
  // says whether it counts. Returns the state change, if any.
  std::optional<Transition> note(std::string_view cap_id, bool ok, FailureClass failure,
                                 DateTime now);
  // The same for a caller that has the id's hash already (ShardedMap<std::string, ...>::hash_of,
  // the same for every map keyed by text), which is then not worked out again.
  std::optional<Transition> note(std::string_view cap_id, std::size_t cap_hash, bool ok,
                                 FailureClass failure, DateTime now);
  // The same, also setting `settled` to changes() as it stands once the note is applied when
  // the entry is then settled (available, no failure since it last filled its window: one more
  // success would change nothing), else to 0. While changes() still reads that mark, a success
  // of the cap may skip its note.
  std::optional<Transition> note(std::string_view cap_id, std::size_t cap_hash, bool ok,
                                 FailureClass failure, DateTime now, std::uint64_t& settled);
  // A count that moves with every change of any entry (never 0).
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // "cap temporarily unavailable (evicted), next probe in {n}s: {cap}" while the cap is
  // evicted; none otherwise.
  std::optional<std::string> eviction_error(std::string_view cap_id) const;
  std::optional<std::string> eviction_error(std::string_view cap_id, DateTime now) const;
  // The same for a caller that has the id's hash already (ShardedMap<std::string, ...>::hash_of).
  std::optional<std::string> eviction_error(std::string_view cap_id, std::size_t cap_hash) const;
  // Whole seconds until the next probe (0 when overdue); none without an entry or a due time.
  std::optional<std::int64_t> evicted_remaining_secs(std::string_view cap_id) const;
  std::optional<std::int64_t> evicted_remaining_secs(std::string_view cap_id, DateTime now) const;

  // The probe driver's two steps: the evicted caps whose probe is due at `now`, and the
  // report of one probe (none when the cap's entry is gone meanwhile).
  std::vector<std::string> due_probes(DateTime now) const;
  std::optional<Transition> report_probe(std::string_view cap_id, bool ok, DateTime now);

  void remove_entry(std::string_view cap_id);
  std::optional<BreakerEntry> entry(std::string_view cap_id) const;
  void for_each(const std::function<void(const std::string&, const BreakerEntry&)>& fn) const;

 private:
  // One probe result for an evicted entry; the caller holds the entry's shard for writing.
  std::optional<Transition> on_probe_outcome(BreakerEntry& entry, bool ok, DateTime now);
  void evict(BreakerEntry& e, DateTime now);
  DateTime after_backoff(DateTime now, std::size_t index) const;
  bool failure_rate_exceeded(const BreakerEntry& e) const;
  bool settled(const BreakerEntry& e) const;
  // Moves changes(); called before the change, under the changed entry's shard lock (around
  // a removal: before and after it).
  void changed() { changes_.fetch_add(1, std::memory_order_acq_rel); }

  BreakerSettings settings_;
  ShardedMap<std::string, BreakerEntry> entries_;
  // The entries in the evicted state, changed with the state under the entry's shard lock:
  // while there is none, a call's check for eviction takes no lock and looks nothing up.
  std::atomic<std::size_t> evicted_{0};
  std::atomic<std::uint64_t> changes_{1};
};

}  // namespace zelk::agent::breaker
