/*
 * Keeps running figures per cap id and passes finished calls on to the circuit breaker once one is
 * attached. The note_outcome overloads supply what the caller lacks, the id's hash or the time,
 * and meet in note_hashed, which updates the entry, asks the breaker while that entry is held and
 * logs a state change afterwards. On the reading side, snapshot copies the entries first and works
 * out percentiles on the copies. Calls noted before attach_breaker touch the figures alone.
 */
#include "agent/stats.h"

#include <algorithm>
#include <cmath>

#include "agent/breaker.h"
#include "codec/codec.h"
#include "core/log.h"

namespace zelk::agent::stats {

using codec::field;

ZELK_DEFINE_STRUCT(CapStatsSnapshot, "CapStatsSnapshot", field("total", &CapStatsSnapshot::total),
                   field("success", &CapStatsSnapshot::success),
                   field("failure", &CapStatsSnapshot::failure),
                   field("avgLatencyMs", &CapStatsSnapshot::avg_latency_ms),
                   field("p50LatencyMs", &CapStatsSnapshot::p50_latency_ms),
                   field("p99LatencyMs", &CapStatsSnapshot::p99_latency_ms),
                   field("lastInvokedAt", &CapStatsSnapshot::last_invoked_at),
                   field("lastError", &CapStatsSnapshot::last_error));

void CapStatsEntry::add_sample(std::uint64_t latency_ms) {
  if (sample_count < kMaxSamples) {
    samples[sample_count++] = latency_ms;
    return;
  }
  // The ring is full: the slot at `oldest` is overwritten and the index steps on, from 255 back to
  // 0, so it again names the oldest sample left.
  samples[oldest] = latency_ms;
  oldest = oldest + 1 == kMaxSamples ? 0 : oldest + 1;
}

std::vector<std::uint64_t> CapStatsEntry::samples_in_order() const {
  std::vector<std::uint64_t> out;
  out.reserve(sample_count);
  // Until the ring is full, `oldest` stays 0 and the samples are in order as they lie.
  out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(oldest),
             samples.begin() + static_cast<std::ptrdiff_t>(sample_count));
  // With `oldest` at 3 in a full ring, slots 3 to 255 were copied above and slots 0 to 2, the
  // newest three, follow here.
  out.insert(out.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(oldest));
  return out;
}

void CapStats::note_outcome(std::string_view cap_id, bool ok, std::uint64_t latency_ms,
                            std::optional<std::string_view> error) {
  note_outcome(cap_id, ok, latency_ms, error, now_utc());
}

void CapStats::note_outcome(std::string_view cap_id, bool ok, std::uint64_t latency_ms,
                            std::optional<std::string_view> error, DateTime now) {
  // One hash of the id for both tables: the figures' and the breaker's.
  note_hashed(cap_id, decltype(entries_)::hash_of(cap_id), ok, latency_ms, error, now);
}

void CapStats::note_outcome(std::string_view cap_id, std::size_t cap_hash, bool ok,
                            std::uint64_t latency_ms, std::optional<std::string_view> error) {
  note_hashed(cap_id, cap_hash, ok, latency_ms, error, now_utc());
}

void CapStats::note_outcome(std::string_view cap_id, std::size_t cap_hash, bool ok,
                            std::uint64_t latency_ms, std::optional<std::string_view> error,
                            DateTime now) {
  note_hashed(cap_id, cap_hash, ok, latency_ms, error, now);
}

void CapStats::note_hashed(std::string_view cap_id, std::size_t cap_hash, bool ok,
                           std::uint64_t latency_ms, std::optional<std::string_view> error,
                           DateTime now) {
  breaker::CapBreaker* b = breaker();
  std::optional<breaker::Transition> change;
  {
    auto e = entries_.entry(decltype(entries_)::with_hash(cap_id, cap_hash));
    ++e->total;
    if (ok) {
      ++e->success;
    } else {
      ++e->failure;
      // A failure without a text clears the error kept from an earlier one; a success leaves it in
      // place.
      e->last_error = error ? std::optional<std::string>(*error) : std::nullopt;
    }
    const auto latency = static_cast<double>(latency_ms);
    // An average of 0 counts as none yet and the latency is taken whole: 100 ms and then 200 ms
    // give 100, then 0.8 * 100 + 0.2 * 200 = 120.
    e->avg_latency_ms = e->avg_latency_ms == 0 ? latency : 0.8 * e->avg_latency_ms + 0.2 * latency;
    e->last_invoked_at = now;
    e->add_sample(latency_ms);
    if (b == nullptr) return;
    // A success of a cap whose breaker entry is settled, with nothing changed in the breaker
    // since, would leave the entry as it is: the breaker is not asked. Else the note goes to
    // the breaker with this entry still held, so that the mark it leaves is the latest note's.
    if (ok && e->breaker_settled_at != 0 && e->breaker_settled_at == b->changes()) return;
    const auto failure =
        ok ? breaker::FailureClass::other : breaker::classify_failure(error.value_or(""));
    change = b->note(cap_id, cap_hash, ok, failure, now, e->breaker_settled_at);
  }
  // Logged after the block above has released the entry, so writing the log does not keep it
  // locked.
  if (change) {
    const log::Field fields[] = {{"cap", cap_id},
                                 {"from", breaker::state_name(change->from)},
                                 {"to", breaker::state_name(change->to)}};
    log::emit({log::Level::info, "zelk::breaker", "cap lifecycle transition", fields});
  }
}

namespace {

std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double q) {
  const auto last = static_cast<double>(sorted.size() - 1);
  const auto index = static_cast<std::size_t>(std::round(last * q));  // halves away from zero
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

std::unordered_map<std::string, CapStatsSnapshot> CapStats::snapshot() const {
  std::unordered_map<std::string, CapStatsSnapshot> out;
  entries_.for_each([&](const std::string& cap, const CapStatsEntry& e) {
    CapStatsSnapshot s;
    s.total = e.total;
    s.success = e.success;
    s.failure = e.failure;
    s.avg_latency_ms = e.avg_latency_ms;
    s.latency_samples = e.samples_in_order();
    s.last_invoked_at = e.last_invoked_at;
    s.last_error = e.last_error;
    out.emplace(cap, std::move(s));
  });
  // Sorts a copy, because latency_samples keeps its oldest-first order. A cap without samples
  // keeps both percentiles unset.
  for (auto& [cap, s] : out) {
    if (s.latency_samples.empty()) continue;
    std::vector<std::uint64_t> sorted = s.latency_samples;
    std::sort(sorted.begin(), sorted.end());
    s.p50_latency_ms = percentile(sorted, 0.5);
    s.p99_latency_ms = percentile(sorted, 0.99);
  }
  return out;
}

void CapStats::attach_breaker(std::shared_ptr<breaker::CapBreaker> b) {
  std::call_once(breaker_once_, [&] {
    breaker_ = std::move(b);
    // breaker_ is set before this release store, so a thread whose acquire load in breaker() sees
    // the pointer also sees the finished object. breaker_ then keeps that object alive behind the
    // raw pointer.
    breaker_ready_.store(breaker_.get(), std::memory_order_release);
  });
}

breaker::CapBreaker* CapStats::breaker() const {
  return breaker_ready_.load(std::memory_order_acquire);
}

}  // namespace zelk::agent::stats
