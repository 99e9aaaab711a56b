#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "protocol/cap_list.h"

// The cache of cap announcements received from peers: per peer, its addresses and its caps
// with the time they were seen, plus the announced embedding vectors of the current model
// version filed in locality-sensitive-hash buckets for semantic find.
namespace zelk::discovery::broadcast_cache {

struct CachedCap {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  protocol::RegistryCapability capability;
  std::chrono::steady_clock::time_point seen_at;
};

struct PeerEntry {
  std::map<std::string, CachedCap> caps;  // by cap id
};

using PeerCap = std::pair<std::string, std::string>;  // peer id, cap id

struct LshSettings {
  std::size_t bands = 30;
  std::size_t bits_per_band = 8;
};

class BroadcastCache {
 public:
  BroadcastCache(std::chrono::seconds entry_ttl, LshSettings lsh, std::size_t capacity_hint = 256,
                 std::size_t shard_hint = 16);

  void register_caps(const std::string& peer_id, std::vector<std::string> multiaddrs,
                     std::vector<protocol::RegistryCapability> caps);
  // Removes those caps of the peer; all of them when the list is empty.
  void unregister(const std::string& peer_id, const std::vector<std::string>& cap_ids);
  void unregister_peer(const std::string& peer_id);

  // Stores the embedding model version; when it changed, drops every stored vector and
  // bucket and files again the announced vectors of that version.
  void set_model_version(const std::string& version);
  std::optional<std::string> model_version() const;

  // The live entries (seen within the lifetime).
  std::vector<CachedCap> sweep() const;
  std::optional<PeerEntry> get_entry(const std::string& peer_id) const;

  const LshSettings& lsh() const { return lsh_; }
  std::optional<std::vector<float>> vector_of(const PeerCap& key) const;
  std::vector<PeerCap> vector_keys() const;
  bool has_buckets() const;
  // The pairs filed under any of the band keys (band index, key).
  std::set<PeerCap> bucket_members(
      const std::vector<std::pair<std::size_t, std::string>>& keys) const;

 private:
  void index_locked(const CachedCap& cap);
  void drop_index_locked(const std::string& peer_id, const std::string& cap_id);

  std::chrono::seconds ttl_;
  LshSettings lsh_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, PeerEntry> peers_;
  std::optional<std::string> model_version_;
  std::map<PeerCap, std::vector<float>> vectors_;
  std::map<std::pair<std::size_t, std::string>, std::set<PeerCap>> buckets_;
};

}  // namespace zelk::discovery::broadcast_cache

namespace zelk::discovery::vector {

// One lower-case hexadecimal key per band, with its band index: the signs of the vector's
// projections on fixed pseudo-random hyperplanes, `bits` to a band.
std::vector<std::pair<std::size_t, std::string>> lsh_band_keys(const std::vector<float>& v,
                                                               std::size_t bits, std::size_t bands);
// The transport form of a vector; none for an empty one.
std::optional<protocol::SerializedVector> embedding_to_base64(
    const std::vector<float>& v, std::optional<std::string> model_version);
// Dot product over the product of the norms, in 32-bit floats; 0 when a norm is 0.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace zelk::discovery::vector

namespace zelk::discovery::find {

// Distinct whitespace-separated words common to both over distinct words in either; 0 when
// both have none.
float jaccard_similarity(std::string_view a, std::string_view b);

}  // namespace zelk::discovery::find

namespace zelk::discovery::announce {

// Keeps relay circuit addresses and public ones; drops loopback and private IPv4 ranges.
std::vector<std::string> retain_advertisable_addrs(const std::vector<std::string>& addrs);

}  // namespace zelk::discovery::announce
