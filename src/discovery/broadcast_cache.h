#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "protocol/cap_list.h"
#include "vector/lsh.h"

// The cache of cap announcements heard on the capability topic: per peer, its caps with the
// peer's addresses and the time they were last heard, plus a locality-sensitive-hashing index
// of the announced embeddings for the semantic find. Soft state: nothing is written to disk,
// an entry lives an hour after it was last heard, at most 256 peers and 16 caps per peer.
namespace zelk::discovery::broadcast_cache {

// One cap as heard from a peer.
struct CachedCapability {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  protocol::RegistryCapability capability;
  std::chrono::system_clock::time_point received_at;
};

// A peer's caps, by cap id.
using PeerCaps = std::map<std::string, CachedCapability>;
// (peer id, cap id)
using PeerCap = std::pair<std::string, std::string>;

struct PeerCapHash {
  std::size_t operator()(const PeerCap& p) const noexcept;
};

class BroadcastCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::uint32_t kLshBits = 8;
  static constexpr std::uint32_t kLshBands = 30;
  static constexpr std::uint64_t kTtlSecs = 3600;
  static constexpr std::uint64_t kMaxPeers = 256;
  static constexpr std::uint64_t kMaxCapsPerPeer = 16;

  // `clock` gives the current UTC time (the system clock unless a test passes another).
  explicit BroadcastCache(Clock clock = {});
  BroadcastCache(const BroadcastCache&) = delete;
  BroadcastCache& operator=(const BroadcastCache&) = delete;

  // Stores the caps of one "register" message; an empty list changes nothing. A new peer
  // first makes room by evicting the least recently heard peer when 256 are held; afterwards
  // the peer keeps at most its 16 most recently heard caps. Whatever leaves is unindexed.
  void register_caps(const std::string& peer_id, const std::vector<std::string>& multiaddrs,
                     const std::vector<protocol::RegistryCapability>& capabilities);
  // Removes the listed caps of a peer (the whole peer for an empty list), with their index.
  void unregister(const std::string& peer_id, const std::vector<std::string>& cap_ids);
  // Removes a peer with all its caps and their index.
  void unregister_peer(const std::string& peer_id);

  // Stores the embedding model version; a change clears the index and files again every held
  // cap whose vector carries that version (or every decodable one when the version is absent).
  void set_model_version(std::optional<std::string> version);
  std::optional<std::string> model_version() const;

  // Copies of the live entries, peer by peer; removes the expired ones (and peers left with
  // nothing live) together with their index.
  std::vector<CachedCapability> sweep();

  // Read access to one peer's caps; the peer's shard stays read-locked while the guard lives.
  ShardedMap<std::string, PeerCaps>::ReadGuard get_entry(const std::string& peer_id) const;

  // Calls fn(pair, vector) for every indexed vector, each shard read-locked in turn.
  void for_each_vector(
      const std::function<void(const PeerCap&, const std::vector<float>&)>& fn) const;

  std::uint32_t lsh_bits() const { return kLshBits; }
  std::uint32_t lsh_bands() const { return kLshBands; }
  std::size_t bucket_count() const { return buckets_.size(); }
  std::size_t vector_count() const { return vectors_.size(); }
  std::size_t peer_count() const { return entries_.size(); }
  // A copy of a bucket's pairs; nothing when the bucket does not exist.
  std::optional<std::set<PeerCap>> bucket(const vector::BandKey& key) const;
  std::optional<std::vector<float>> vector_of(const PeerCap& pair) const;

 private:
  void index_vector(const PeerCap& pair, const protocol::RegistryCapability& cap);
  void unindex(const PeerCap& pair);
  void evict_one_peer();

  Clock clock_;
  ShardedMap<std::string, PeerCaps> entries_;
  ShardedMap<vector::BandKey, std::set<PeerCap>, vector::BandKeyHash> buckets_;
  ShardedMap<PeerCap, std::vector<float>, PeerCapHash> vectors_;
  mutable std::shared_mutex model_version_mutex_;
  std::optional<std::string> model_version_;
};

}  // namespace zelk::discovery::broadcast_cache
