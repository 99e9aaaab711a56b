#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/sharded_map.h"
#include "p2p/peer_id.h"

// How many calls a serving node runs at once, in total and per calling peer, and the timing
// of synchronous runs. The inbound loop takes a slot before it hands a task request to its
// handler; the handler's guard gives it back exactly once, however the call ends.
namespace zelk::agent::dispatch {

struct ConcurrencyLimitError {
  enum class Kind { global, per_client } kind;
  std::size_t current;
  std::size_t max;
  // "server busy: global concurrency limit reached (c/m)" or
  // "too many concurrent requests from your node (c/m)"
  std::string display() const;
};

// The session store's refusal to open one more session for a peer.
struct SessionLimitError {
  std::string display() const { return "per-client session limit reached"; }
};

class ConcurrencyLimiter;

// One taken slot; released by release() or the destructor, whichever comes first.
class ClientSlotGuard {
 public:
  ClientSlotGuard(ClientSlotGuard&& other) noexcept;
  ClientSlotGuard& operator=(ClientSlotGuard&&) = delete;
  ~ClientSlotGuard() { release(); }

  void release();

 private:
  friend class ConcurrencyLimiter;
  ClientSlotGuard(std::shared_ptr<ConcurrencyLimiter> limiter, std::atomic<std::size_t>* count)
      : limiter_(std::move(limiter)), count_(count) {}

  std::shared_ptr<ConcurrencyLimiter> limiter_;
  // The peer's count in the limiter (its entries stay once created, and the guard keeps the
  // limiter alive): no copy of the peer's id, no lookup when the slot goes back.
  std::atomic<std::size_t>* count_ = nullptr;
  bool released_ = false;
};

class ConcurrencyLimiter : public std::enable_shared_from_this<ConcurrencyLimiter> {
 public:
  // 0 switches a limit off.
  static std::shared_ptr<ConcurrencyLimiter> create(std::size_t global_max,
                                                    std::size_t per_client_max);
  // ZELK_MAX_CONCURRENT_TASKS (20) and ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT (5).
  static std::shared_ptr<ConcurrencyLimiter> from_env();

  // Takes a slot for the peer, or refuses: the global limit first, then the peer's. The
  // checks and the increments are one step, so neither count ever passes its maximum.
  std::variant<ClientSlotGuard, ConcurrencyLimitError> admit(const p2p::PeerId& peer);

  std::size_t in_flight() const { return in_flight_.load(); }
  // The peer's count; none for a peer never admitted (entries stay once created).
  std::optional<std::size_t> in_flight_of(const p2p::PeerId& peer) const;
  // Whether the node and the peer each use at most half of their limit (a limit of 0 is never
  // near): a call may then keep its slot a moment longer, to share a write with the calls
  // beside it, without that turning the peer's next requests away.
  bool far_from_limits(const p2p::PeerId& peer) const;
  std::size_t global_max() const { return global_max_; }
  std::size_t per_client_max() const { return per_client_max_; }

 private:
  friend class ClientSlotGuard;
  ConcurrencyLimiter(std::size_t global_max, std::size_t per_client_max)
      : global_max_(global_max), per_client_max_(per_client_max) {}
  void release(std::atomic<std::size_t>& count);

  const std::size_t global_max_;
  const std::size_t per_client_max_;
  std::atomic<std::size_t> in_flight_{0};
  // Raised under the entry's write lock (the check and the increment are one step); lowered
  // by a guard without a lock.
  ShardedMap<p2p::PeerId, std::atomic<std::size_t>> per_peer_;
};

// The cap and the monotonic start of one synchronous run.
struct DispatchTimer {
  std::string cap_id;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Seconds since the timer's start (0 when the clock reads earlier).
double dispatch_seconds(const DispatchTimer& timer, std::chrono::steady_clock::time_point now);
// Observes the run in zelk_dispatch_duration_seconds{cap_id}.
void observe_dispatch_duration(const DispatchTimer& timer);

}  // namespace zelk::agent::dispatch
