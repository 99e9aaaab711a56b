/*
 * Keeps one health entry per cap and moves it between available, degraded and evicted as call and
 * probe results come in. Call results enter through note(), which feeds a sliding window and a run
 * of consecutive failures; once a cap is evicted, successes from note() and results from
 * report_probe() both go to on_probe_outcome(). A driver asks due_probes(), runs the probes and
 * reports each one back, which sets the next due time. Two atomics sit beside the map: evicted_
 * must match the number of evicted entries, and changes_ lets callers skip notes that would alter
 * nothing.
 */
#include "agent/breaker.h"

#include <algorithm>
#include <array>
#include <limits>

#include "agent/text_util.h"
#include "agent/time_util.h"

namespace zelk::agent::breaker {

std::string_view state_name(BreakerState s) {
  switch (s) {
    case BreakerState::available:
      return "available";
    case BreakerState::degraded:
      return "degraded";
    case BreakerState::evicted:
      return "evicted";
  }
  return "available";
}

namespace {

constexpr std::array<std::string_view, 10> kRateLimitedPhrases = {
    "usage limit",        "usage limit reached",
    "rate limit",         "rate_limit_exceeded",
    "rate_limit_error",   "quota",
    "insufficient_quota", "too many requests",
    "overloaded_error",   "429"};
constexpr std::array<std::string_view, 10> kTransportPhrases = {
    "dial failure", "dialfailure", "connection refused", "connection reset", "connection closed",
    "timed out",    "timeout",     "unreachable",        "no addresses",     "outboundfailure"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint32_t>::max() : r;
}

}  // namespace

// Rate limits are looked for first: "429: request timed out" holds phrases of both lists and comes
// out as rate_limited.
FailureClass classify_failure(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, kRateLimitedPhrases)) return FailureClass::rate_limited;
  if (contains_any(lower, kTransportPhrases)) return FailureClass::transport;
  return FailureClass::other;
}

// Indexes past the end use the last delay. An empty list, or a delay too long to count in
// nanoseconds, gives 5 s; if the sum leaves the date range, 5 s is tried and then `now` itself.
DateTime CapBreaker::after_backoff(DateTime now, std::size_t index) const {
  constexpr auto kFallback = std::chrono::seconds(5);
  std::chrono::seconds delay = kFallback;
  if (!settings_.probe_backoff.empty())
    delay = settings_.probe_backoff[std::min(index, settings_.probe_backoff.size() - 1)];
  std::int64_t ns;
  if (__builtin_mul_overflow(delay.count(), std::int64_t{1'000'000'000}, &ns))
    delay = kFallback, ns = kFallback.count() * 1'000'000'000;
  if (auto t = checked_add(now, std::chrono::nanoseconds(ns))) return *t;
  return checked_add(now, kFallback).value_or(now);
}

// The count rises only on entry into the state, so it stays in step with the decrement on recovery
// or removal. The window and the failure run are kept until recovery.
void CapBreaker::evict(BreakerEntry& e, DateTime now) {
  if (e.state != BreakerState::evicted) evicted_.fetch_add(1, std::memory_order_release);
  e.state = BreakerState::evicted;
  e.probe_failures = 0;
  e.probe_successes = 0;
  e.next_probe_at = after_backoff(now, 0);
}

bool CapBreaker::failure_rate_exceeded(const BreakerEntry& e) const {
  const std::size_t n = e.outcome_window.size();
  if (n < settings_.min_samples) return false;
  const auto successes =
      static_cast<std::size_t>(std::count(e.outcome_window.begin(), e.outcome_window.end(), true));
  // A window without one success is left to the consecutive-failure limits. Otherwise the
  // threshold must be passed, not met: at 0.8, 8 failures of 10 stay, 9 of 10 exceed it.
  if (successes == 0) return false;
  const double failures = static_cast<double>(n - successes);
  return failures / static_cast<double>(n) > settings_.failure_rate_threshold;
}

std::optional<Transition> CapBreaker::note(std::string_view cap_id, bool ok, FailureClass failure,
                                           DateTime now) {
  return note(cap_id, decltype(entries_)::hash_of(cap_id), ok, failure, now);
}

// With the default window this takes ten successes in a row, since one failure in the window is
// enough to say no.
bool CapBreaker::settled(const BreakerEntry& e) const {
  return e.state == BreakerState::available && e.consecutive_failures == 0 &&
         e.outcome_window.size() == settings_.window_size &&
         std::find(e.outcome_window.begin(), e.outcome_window.end(), false) ==
             e.outcome_window.end();
}

std::optional<Transition> CapBreaker::note(std::string_view cap_id, std::size_t cap_hash, bool ok,
                                           FailureClass failure, DateTime now) {
  std::uint64_t settled_at = 0;
  return note(cap_id, cap_hash, ok, failure, now, settled_at);
}

std::optional<Transition> CapBreaker::note(std::string_view cap_id, std::size_t cap_hash, bool ok,
                                           FailureClass failure, DateTime now,
                                           std::uint64_t& settled_at) {
  auto e = entries_.entry(decltype(entries_)::with_hash(cap_id, cap_hash));
  // Set first, so that the early returns for evicted caps and uncounted failures report no mark.
  settled_at = 0;
  const BreakerState before = e->state;
  // A late failure of an evicted cap changes nothing, not even its probe time; a success counts
  // like a successful probe.
  if (before == BreakerState::evicted) {
    if (ok) return on_probe_outcome(*e, true, now);
    return std::nullopt;
  }
  if (!ok && failure == FailureClass::other) return std::nullopt;
  // A success of a settled entry leaves it as it is (the window drops a success and takes one).
  if (ok && settled(*e)) {
    // Read while the entry is still held: a later change of this entry has to move the count
    // first, which makes the mark stale.
    settled_at = changes_.load(std::memory_order_relaxed);
    return std::nullopt;
  }
  changed();

  auto push = [&](bool outcome) {
    // Without this, a window size of 0 would make the loop pop from an empty deque.
    if (settings_.window_size == 0) return;
    while (e->outcome_window.size() >= settings_.window_size) e->outcome_window.pop_front();
    e->outcome_window.push_back(outcome);
  };
  if (ok) {
    push(true);
    e->consecutive_failures = 0;
    if (before == BreakerState::degraded) {
      e->next_probe_at.reset();
      e->probe_failures = 0;
      e->probe_successes = 0;
      e->state = BreakerState::available;
    }
  } else {
    push(false);
    e->consecutive_failures = saturating_add(e->consecutive_failures, 1);
    e->last_failure_at = now;
    if (before == BreakerState::available) {
      // Degrading comes first, so with the defaults three failures in a row degrade and seven
      // evict. The rate can evict straight from available: five failures, one success and one more
      // failure leave a run of 1 but 6 failures of 7, about 0.86.
      if (e->consecutive_failures >= settings_.degrade_after)
        e->state = BreakerState::degraded;
      else if (failure_rate_exceeded(*e))
        evict(*e, now);
    } else if (e->consecutive_failures >=
                   saturating_add(settings_.degrade_after, settings_.evict_after_extra) ||
               failure_rate_exceeded(*e)) {
      evict(*e, now);
    }
  }
  // Taken after changed() above, or the mark would be outdated by this very note.
  if (ok && settled(*e)) settled_at = changes_.load(std::memory_order_relaxed);
  if (e->state == before) return std::nullopt;
  return Transition{before, e->state};
}

std::optional<Transition> CapBreaker::on_probe_outcome(BreakerEntry& e, bool ok, DateTime now) {
  if (e.state != BreakerState::evicted) return std::nullopt;
  changed();
  if (ok) {
    e.probe_successes = saturating_add(e.probe_successes, 1);
    if (e.probe_successes >= settings_.recover_after) {
      // Old failures are wiped, since otherwise the first new failure could evict the cap again by
      // rate.
      e.outcome_window.clear();
      e.consecutive_failures = 0;
      e.next_probe_at.reset();
      e.probe_failures = 0;
      e.probe_successes = 0;
      e.state = BreakerState::available;
      evicted_.fetch_sub(1, std::memory_order_release);
      return Transition{BreakerState::evicted, BreakerState::available};
    }
  } else {
    // A failed probe voids earlier successes, so recovery needs them in a row.
    e.probe_successes = 0;
    e.probe_failures = saturating_add(e.probe_failures, 1);
  }
  // With the default list, failed probes wait 30, 120 and then 300 s. A success leaves
  // probe_failures alone, so after two failures and one success the next probe is still 120 s
  // away.
  e.next_probe_at = after_backoff(now, std::min<std::uint32_t>(e.probe_failures, 3));
  return std::nullopt;
}

std::optional<std::int64_t> CapBreaker::evicted_remaining_secs(std::string_view cap_id) const {
  return evicted_remaining_secs(cap_id, now_utc());
}

std::optional<std::int64_t> CapBreaker::evicted_remaining_secs(std::string_view cap_id,
                                                               DateTime now) const {
  auto e = entries_.get(cap_id);
  if (!e || !e->next_probe_at) return std::nullopt;
  // The cast drops fractions, so 4.9 s reads as 4.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(*e->next_probe_at - now).count();
  return std::max<std::int64_t>(secs, 0);
}

std::optional<std::string> CapBreaker::eviction_error(std::string_view cap_id) const {
  if (evicted_.load(std::memory_order_acquire) == 0) return std::nullopt;
  return eviction_error(cap_id, decltype(entries_)::hash_of(cap_id));
}

std::optional<std::string> CapBreaker::eviction_error(std::string_view cap_id,
                                                      std::size_t cap_hash) const {
  // The clock is read only for a cap that is evicted (most calls find none).
  if (evicted_.load(std::memory_order_acquire) == 0) return std::nullopt;
  {
    auto e = entries_.get(decltype(entries_)::with_hash(cap_id, cap_hash));
    if (!e || e->state != BreakerState::evicted) return std::nullopt;
  }
  return eviction_error(cap_id, now_utc());
}

std::optional<std::string> CapBreaker::eviction_error(std::string_view cap_id, DateTime now) const {
  if (evicted_.load(std::memory_order_acquire) == 0) return std::nullopt;
  {
    auto e = entries_.get(cap_id);
    if (!e || e->state != BreakerState::evicted) return std::nullopt;
  }
  // The guard above is gone by now, so the cap may have recovered in between; it then has no due
  // time and the text reads "probe pending".
  auto remaining = evicted_remaining_secs(cap_id, now);
  const std::string reason =
      remaining ? "next probe in " + std::to_string(*remaining) + "s" : "probe pending";
  return "cap temporarily unavailable (evicted), " + reason + ": " + std::string(cap_id);
}

// A cap stays due until its result is reported: listing it doesn't move next_probe_at.
std::vector<std::string> CapBreaker::due_probes(DateTime now) const {
  std::vector<std::string> due;
  entries_.for_each([&](const std::string& cap, const BreakerEntry& e) {
    if (e.state == BreakerState::evicted && e.next_probe_at && *e.next_probe_at <= now)
      due.push_back(cap);
  });
  return due;
}

std::optional<Transition> CapBreaker::report_probe(std::string_view cap_id, bool ok, DateTime now) {
  auto e = entries_.get_mut(cap_id);
  if (!e) return std::nullopt;
  return on_probe_outcome(*e, ok, now);
}

void CapBreaker::remove_entry(std::string_view cap_id) {
  // Moved before the entry goes (a success that finds its mark unmoved comes before the
  // removal) and after (a mark taken from the entry while it went is no longer current).
  changed();
  auto removed = entries_.remove(cap_id);
  changed();
  if (removed && removed->second.state == BreakerState::evicted)
    evicted_.fetch_sub(1, std::memory_order_release);
}

std::optional<BreakerEntry> CapBreaker::entry(std::string_view cap_id) const {
  return entries_.get_cloned(cap_id);
}

void CapBreaker::for_each(
    const std::function<void(const std::string&, const BreakerEntry&)>& fn) const {
  entries_.for_each(fn);
}

}  // namespace zelk::agent::breaker
