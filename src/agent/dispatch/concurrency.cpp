/*
 * Counts running calls in total and per peer, and measures how long synchronous runs take. admit
 * raises both counts and returns a guard; the guard lowers them again through release, using a
 * direct pointer to the peer's count. The counts are atomic because guards give slots back without
 * taking the lock that admit holds.
 */
#include "agent/dispatch/concurrency.h"

#include "agent/env_settings.h"
#include "core/metrics.h"

namespace zelk::agent::dispatch {

std::string ConcurrencyLimitError::display() const {
  const std::string counts = "(" + std::to_string(current) + "/" + std::to_string(max) + ")";
  if (kind == Kind::global) return "server busy: global concurrency limit reached " + counts;
  return "too many concurrent requests from your node " + counts;
}

// Marks the source as released, so its destructor does nothing and the slot is given back once, by
// the new guard.
ClientSlotGuard::ClientSlotGuard(ClientSlotGuard&& other) noexcept
    : limiter_(std::move(other.limiter_)),
      count_(std::exchange(other.count_, nullptr)),  // the moved-from guard releases nothing
      released_(std::exchange(other.released_, true)) {}

void ClientSlotGuard::release() {
  // Makes an explicit release followed by the destructor harmless. The flag is a plain bool, so
  // one guard must not be released from two threads at once.
  if (released_) return;
  released_ = true;
  if (limiter_ && count_) limiter_->release(*count_);
}

std::shared_ptr<ConcurrencyLimiter> ConcurrencyLimiter::create(std::size_t global_max,
                                                               std::size_t per_client_max) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // admit calls shared_from_this.
  return std::shared_ptr<ConcurrencyLimiter>(new ConcurrencyLimiter(global_max, per_client_max));
}

std::shared_ptr<ConcurrencyLimiter> ConcurrencyLimiter::from_env() {
  return create(env_unsigned("ZELK_MAX_CONCURRENT_TASKS", 20),
                env_unsigned("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", 5));
}

std::variant<ClientSlotGuard, ConcurrencyLimitError> ConcurrencyLimiter::admit(
    const p2p::PeerId& peer) {
  using Kind = ConcurrencyLimitError::Kind;
  // The peer's entry stays write-locked for the whole admission.
  auto count = per_peer_.entry(peer);
  std::size_t global = in_flight_.load();
  // Refuses before anything is raised, so no refusal path has a count to undo.
  if (global_max_ != 0 && global >= global_max_)
    return ConcurrencyLimitError{Kind::global, global, global_max_};
  const std::size_t held = count->load();
  if (per_client_max_ != 0 && held >= per_client_max_)
    return ConcurrencyLimitError{Kind::per_client, held, per_client_max_};
  // Admissions of other peers can run at the same time, so the total may have moved. A failed
  // exchange reloads global, and the limit is tested again before the next try.
  while (!in_flight_.compare_exchange_weak(global, global + 1)) {
    if (global_max_ != 0 && global >= global_max_)
      return ConcurrencyLimitError{Kind::global, global, global_max_};
  }
  count->fetch_add(1);
  return ClientSlotGuard(shared_from_this(), &*count);
}

void ConcurrencyLimiter::release(std::atomic<std::size_t>& count) {
  in_flight_.fetch_sub(1);
  std::size_t held = count.load();
  // Stops at 0, so the unsigned count cannot wrap. A failed exchange reloads held.
  while (held > 0 && !count.compare_exchange_weak(held, held - 1)) {
  }
}

bool ConcurrencyLimiter::far_from_limits(const p2p::PeerId& peer) const {
  // Doubling avoids rounding from a division: with a maximum of 20, 10 running calls still pass
  // and 11 do not; with 5 per peer, 2 pass and 3 do not.
  if (global_max_ != 0 && 2 * in_flight_.load() > global_max_) return false;
  if (per_client_max_ == 0) return true;
  const std::optional<std::size_t> count = in_flight_of(peer);
  return !count || 2 * *count <= per_client_max_;
}

std::optional<std::size_t> ConcurrencyLimiter::in_flight_of(const p2p::PeerId& peer) const {
  auto count = per_peer_.get(peer);
  if (!count) return std::nullopt;
  return count->load();
}

double dispatch_seconds(const DispatchTimer& timer, std::chrono::steady_clock::time_point now) {
  if (now < timer.start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer.start).count();
  // Whole seconds and the remainder are converted separately: 2,500,000,000 ns gives 2 + 0.5 =
  // 2.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void observe_dispatch_duration(const DispatchTimer& timer) {
  metrics::record_histogram("zelk_dispatch_duration_seconds", {{"cap_id", timer.cap_id}},
                            dispatch_seconds(timer, std::chrono::steady_clock::now()));
}

}  // namespace zelk::agent::dispatch
