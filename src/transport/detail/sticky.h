#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// The bootstrap watchdog and the sticky peer redial of the transport task, as pure state:
// the task feeds them times and the connected set and dials what they return.
namespace zelk::transport::node::detail {

using Clock = std::chrono::steady_clock;

struct StickyPolicy {
  Clock::duration initial_backoff = std::chrono::seconds(1);
  Clock::duration max_backoff = std::chrono::seconds(30);
  Clock::duration ttl = std::chrono::seconds(300);
  std::uint32_t max_attempts = 4;
};

struct StickyEntry {
  Clock::time_point last_seen;
  Clock::time_point next_attempt;
  Clock::duration backoff;
  std::uint32_t attempts = 0;
  bool offline = false;
};

class StickyTable {
 public:
  explicit StickyTable(StickyPolicy policy = {}) : policy_(policy) {}

  bool empty() const { return map_.empty(); }
  const std::unordered_map<p2p::PeerId, StickyEntry>& entries() const { return map_; }
  bool contains(const p2p::PeerId& peer) const { return map_.contains(peer); }

  void mark(const p2p::PeerId& peer, Clock::time_point now);
  // A connection to the peer came up / went down (nothing for a peer not in the table).
  void on_connected(const p2p::PeerId& peer, Clock::time_point now);
  void on_closed(const p2p::PeerId& peer, Clock::time_point now);

  struct TickOutcome {
    std::vector<p2p::PeerId> redial;
    std::vector<p2p::PeerId> offline;
  };
  template <class IsConnected>
  TickOutcome tick(Clock::time_point now, IsConnected&& is_connected);

 private:
  void reset(StickyEntry& e, Clock::time_point now) const;

  StickyPolicy policy_;
  std::unordered_map<p2p::PeerId, StickyEntry> map_;
};

// The bootstrap peers the watchdog keeps connected: (peer, full address) of every bootstrap
// address with a /p2p/ component, in list order.
using BootstrapTargets = std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>>;
BootstrapTargets bootstrap_targets(const std::vector<p2p::Multiaddr>& bootstrap_list);

template <class IsConnected>
StickyTable::TickOutcome StickyTable::tick(Clock::time_point now, IsConnected&& is_connected) {
  TickOutcome out;
  std::vector<p2p::PeerId> expired;
  for (auto& [peer, e] : map_) {
    Clock::duration elapsed = now > e.last_seen ? now - e.last_seen : Clock::duration::zero();
    if (elapsed > policy_.ttl) {
      expired.push_back(peer);
      continue;
    }
    if (is_connected(peer)) {
      reset(e, now);
      continue;
    }
    if (e.offline || now < e.next_attempt) continue;
    e.next_attempt = now + e.backoff;
    Clock::duration old = e.backoff;
    e.backoff = std::min(old * 2, policy_.max_backoff);
    if (old < policy_.max_backoff) {
      out.redial.push_back(peer);
    } else if (++e.attempts < policy_.max_attempts) {
      out.redial.push_back(peer);
    } else {
      e.offline = true;
      out.offline.push_back(peer);
    }
  }
  for (const auto& p : expired) map_.erase(p);
  return out;
}

}  // namespace zelk::transport::node::detail
