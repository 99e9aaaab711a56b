/*
 * Keeps reconnect bookkeeping for marked peers and extracts dial targets from the bootstrap list.
 * mark() adds a peer; connection events then update its entry and ignore peers that were not
 * marked.
 */
#include "transport/detail/sticky.h"

namespace zelk::transport::node::detail {

// Leaves next_attempt as it was; on_closed sets it when the connection ends.
void StickyTable::reset(StickyEntry& e, Clock::time_point now) const {
  e.last_seen = now;
  e.backoff = policy_.initial_backoff;
  e.attempts = 0;
  e.offline = false;
}

void StickyTable::mark(const p2p::PeerId& peer, Clock::time_point now) {
  auto it = map_.find(peer);
  if (it != map_.end()) return reset(it->second, now);
  map_.emplace(peer, StickyEntry{now, now, policy_.initial_backoff, 0, false});
}

void StickyTable::on_connected(const p2p::PeerId& peer, Clock::time_point now) {
  auto it = map_.find(peer);
  if (it != map_.end()) reset(it->second, now);
}

void StickyTable::on_closed(const p2p::PeerId& peer, Clock::time_point now) {
  auto it = map_.find(peer);
  // Makes the peer eligible for a redial at once. Entries flagged offline keep their schedule.
  if (it != map_.end() && !it->second.offline) it->second.next_attempt = now;
}

// A peer listed under two addresses yields two pairs. Addresses without a parsable first p2p id
// are left out.
BootstrapTargets bootstrap_targets(const std::vector<p2p::Multiaddr>& bootstrap_list) {
  BootstrapTargets out;
  for (const auto& addr : bootstrap_list) {
    for (const auto& c : addr.components()) {
      if (c.protocol != p2p::Protocol::p2p) continue;
      if (auto id = p2p::PeerId::from_bytes(c.value)) out.emplace_back(std::move(*id), addr);
      break;
    }
  }
  return out;
}

}  // namespace zelk::transport::node::detail
