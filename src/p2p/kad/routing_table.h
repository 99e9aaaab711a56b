#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// The Kademlia routing table: 256 buckets by XOR distance from our own key, each holding up to
// k peers, least recently connected first. A full bucket takes a newcomer only in place of a
// disconnected entry, after that entry stayed disconnected for the pending timeout.
namespace zelk::p2p::kad {

// A point in the 256-bit key space: the SHA-256 of a peer id's bytes or of a record key.
using Key = std::array<std::uint8_t, 32>;

Key key_of(std::span<const std::uint8_t> bytes);
Key key_of(const PeerId& peer);
Key distance(const Key& a, const Key& b);
// Index of the bucket a distance falls into (255 - leading zero bits); nullopt for zero.
std::optional<std::size_t> bucket_index(const Key& distance);
// A random key whose distance to `local` falls into bucket `index`.
Key random_key_in_bucket(const Key& local, std::size_t index);

struct RoutingEntry {
  PeerId peer;
  std::vector<Multiaddr> addrs;
  bool connected = false;
  Key key{};  // key_of(peer)
};

class RoutingTable {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Update { inserted, updated, pending, full, self };

  RoutingTable(const PeerId& local, std::size_t bucket_size = 20,
               Clock::duration pending_timeout = std::chrono::seconds(60));

  // Adds or refreshes a peer; addresses are merged (at most 16 kept).
  Update update(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected,
                Clock::time_point now = Clock::now());
  // Marks a peer disconnected (it moves to the front of its bucket, first to go).
  void set_disconnected(const PeerId& peer);
  void remove(const PeerId& peer);
  // Promotes pending entries whose wait is over; returns the peers that got in.
  std::vector<PeerId> apply_pending(Clock::time_point now = Clock::now());

  // Up to `count` entries by increasing distance to target.
  std::vector<RoutingEntry> closest(const Key& target, std::size_t count) const;
  const RoutingEntry* find(const PeerId& peer) const;
  std::size_t size() const;
  // Indices of the buckets that hold peers.
  std::vector<std::size_t> filled_buckets() const;
  const Key& local_key() const { return local_; }

 private:
  struct Pending {
    RoutingEntry entry;
    Clock::time_point ready;
  };
  struct Bucket {
    std::vector<RoutingEntry> entries;  // disconnected ones first, then by connection age
    std::optional<Pending> pending;
  };
  Bucket* bucket_for(const PeerId& peer);
  static void place(Bucket& b, RoutingEntry e);

  Key local_;
  std::size_t k_;
  Clock::duration pending_timeout_;
  std::array<Bucket, 256> buckets_;
};

}  // namespace zelk::p2p::kad
