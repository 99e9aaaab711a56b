#pragma once

#include <mutex>
#include <unordered_set>

#include "p2p/peer_id.h"

// The peers the transport task has at least one open connection with, as the task itself
// counts them: it updates this copy at the moment its own count of a peer's connections goes
// from none to one and back, so any thread can ask "connected now?" without a trip through
// the command channel, and gets the answer the task would give at that moment.
namespace zelk::transport::node::detail {

class ConnectedPeers {
 public:
  void opened(const p2p::PeerId& peer) {
    std::lock_guard lock(mu_);
    peers_.insert(peer);
  }
  void closed(const p2p::PeerId& peer) {
    std::lock_guard lock(mu_);
    peers_.erase(peer);
  }
  bool contains(const p2p::PeerId& peer) const {
    std::lock_guard lock(mu_);
    return peers_.contains(peer);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<p2p::PeerId> peers_;
};

}  // namespace zelk::transport::node::detail
