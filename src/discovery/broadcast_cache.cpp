/*
 * Holds announced caps in three maps kept in step: caps by peer, decoded vectors by (peer, cap)
 * pair, and buckets from band keys to pairs. Registering stores a cap and then indexes it;
 * eviction, trimming, unregistering and expiry each remove the cap and then unindex its pair. A
 * pair's presence in the vector map marks it as indexed, and unindexing relies on that. Scans
 * collect what is to go and remove it afterwards, checking again where a register may have come in
 * between.
 */
#include "discovery/broadcast_cache.h"

#include <algorithm>
#include <mutex>

#include "vector/embedding.h"

namespace zelk::discovery::broadcast_cache {

std::size_t PeerCapHash::operator()(const PeerCap& p) const noexcept {
  // The first hash is shifted and added into the second, so the order of the strings matters. A
  // plain xor would give 0 for every pair of equal strings.
  const std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

namespace {

std::chrono::system_clock::time_point peer_last_seen(const PeerCaps& caps,
                                                     std::chrono::system_clock::time_point now) {
  // A peer without caps has no time of its own and counts as heard now, which puts it behind older
  // peers for eviction.
  if (caps.empty()) return now;
  auto latest = caps.begin()->second.received_at;
  for (const auto& [id, c] : caps) latest = std::max(latest, c.received_at);
  return latest;
}

}  // namespace

BroadcastCache::BroadcastCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void BroadcastCache::evict_one_peer() {
  const auto now = clock_();
  std::optional<std::string> oldest;
  std::chrono::system_clock::time_point oldest_at{};
  entries_.for_each([&](const std::string& peer, const PeerCaps& caps) {
    const auto seen = peer_last_seen(caps, now);
    if (!oldest || seen < oldest_at) {
      // The name is copied, because the removal happens after the scan has ended.
      oldest = peer;
      oldest_at = seen;
    }
  });
  if (!oldest) return;
  auto removed = entries_.remove(*oldest);
  // The peer may have been removed since the scan; whoever removed it also unindexes its caps.
  if (!removed) return;
  // Evicted caps leave the index too, so that announcements cannot grow memory without bound.
  for (const auto& [id, c] : removed->second) unindex({*oldest, id});
}

void BroadcastCache::register_caps(const std::string& peer_id,
                                   const std::vector<std::string>& multiaddrs,
                                   const std::vector<protocol::RegistryCapability>& capabilities) {
  if (capabilities.empty()) return;
  // Only a peer not yet held needs room, so a refresh from a known peer evicts nobody.
  if (!entries_.contains(peer_id) && entries_.size() >= kMaxPeers) evict_one_peer();

  std::vector<PeerCap> trimmed;
  {
    auto caps = entries_.entry(peer_id);
    // One time serves the whole message, so all its caps tie in age.
    const auto now = clock_();
    for (const auto& cap : capabilities) {
      (*caps)[cap.id] = CachedCapability{peer_id, multiaddrs, cap, now};
      index_vector({peer_id, cap.id}, cap);
    }
    // Ties fall to the smallest cap id, as the map is ordered by id and the comparison is strict:
    // a new peer announcing 18 distinct caps loses the two smallest ids.
    while (caps->size() > kMaxCapsPerPeer) {
      auto oldest = caps->begin();
      for (auto it = caps->begin(); it != caps->end(); ++it)
        if (it->second.received_at < oldest->second.received_at) oldest = it;
      // The id is copied before the erase, which destroys the key it is read from.
      trimmed.emplace_back(peer_id, oldest->first);
      caps->erase(oldest);
    }
  }
  for (const auto& pair : trimmed) unindex(pair);
}

void BroadcastCache::unregister(const std::string& peer_id,
                                const std::vector<std::string>& cap_ids) {
  if (cap_ids.empty()) {
    unregister_peer(peer_id);
    return;
  }
  bool now_empty = false;
  {
    auto caps = entries_.get_mut(peer_id);
    if (!caps) return;
    for (const auto& id : cap_ids) {
      // An id the peer does not hold is harmless: the erase does nothing and unindex finds no
      // vector.
      caps->erase(id);
      unindex({peer_id, id});
    }
    // Noted here and acted on after the block, so the guard is released before remove_if goes
    // through the same map.
    now_empty = caps->empty();
  }
  if (now_empty) {
    // Only a peer still empty goes: a register that came in between keeps it.
    entries_.remove_if(
        [&](const std::string& p, const PeerCaps& caps) { return p == peer_id && caps.empty(); });
  }
}

void BroadcastCache::unregister_peer(const std::string& peer_id) {
  auto removed = entries_.remove(peer_id);
  if (!removed) return;
  for (const auto& [id, c] : removed->second) unindex({peer_id, id});
}

void BroadcastCache::index_vector(const PeerCap& pair, const protocol::RegistryCapability& cap) {
  // The old vector goes first, so a refreshed cap that now has no vector, another version or
  // undecodable data leaves no stale one behind.
  unindex(pair);
  if (!cap.vector_f32) return;
  std::optional<std::string> accepted;
  {
    // The version is copied so that the lock is not held while decoding and filing.
    std::shared_lock lock(model_version_mutex_);
    accepted = model_version_;
  }
  // Such a cap stays in entries_ but is not indexed: with "m1" accepted, a vector marked "m2" is
  // passed over. With no version set, the version is not checked.
  if (accepted && cap.vector_f32->m != accepted) return;
  auto decoded = vector::decode_serialized(*cap.vector_f32);
  if (!decoded) return;
  for (auto& key : vector::lsh_band_keys(*decoded, kLshBits, kLshBands))
    buckets_.entry(key)->insert(pair);
  // Moved in last, because the band keys above are computed from the same vector.
  vectors_.insert(pair, std::move(*decoded));
}

void BroadcastCache::unindex(const PeerCap& pair) {
  // A pair without a vector is taken to be in no bucket, which spares the scan of all buckets
  // below.
  if (!vectors_.remove(pair)) return;
  // The pair's band keys are not stored, so each bucket is visited. Those left empty are removed,
  // which keeps bucket_count to buckets in use.
  buckets_.update_and_remove_if([&](const vector::BandKey&, std::set<PeerCap>& members) {
    members.erase(pair);
    return members.empty();
  });
}

void BroadcastCache::set_model_version(std::optional<std::string> version) {
  {
    // The block must end before the refiling below: index_vector takes this mutex again in shared
    // mode, and a thread that still held it exclusively would deadlock. The new version must also
    // be in place by then.
    std::unique_lock lock(model_version_mutex_);
    const bool changed = model_version_ != version;
    model_version_ = std::move(version);
    if (!changed) return;
  }
  buckets_.remove_if([](const auto&, const auto&) { return true; });
  vectors_.remove_if([](const auto&, const auto&) { return true; });
  entries_.for_each([&](const std::string& peer, const PeerCaps& caps) {
    for (const auto& [id, c] : caps) index_vector({peer, id}, c.capability);
  });
}

std::optional<std::string> BroadcastCache::model_version() const {
  std::shared_lock lock(model_version_mutex_);
  return model_version_;
}

std::vector<CachedCapability> BroadcastCache::sweep() {
  using namespace std::chrono;
  const auto now = clock_();
  const auto limit = milliseconds(kTtlSecs * 1000);
  std::vector<CachedCapability> live;
  std::vector<PeerCap> expired;
  std::vector<std::string> dead_peers;
  entries_.for_each([&](const std::string& peer, const PeerCaps& caps) {
    bool any_live = false;
    for (const auto& [id, c] : caps) {
      const auto age = duration_cast<milliseconds>(now - c.received_at);
      // The limit itself is still live: 3,600,000 ms is kept and 3,600,001 ms expires. Fractions
      // of a millisecond are cut off first.
      if (age <= limit) {
        live.push_back(c);
        any_live = true;
      } else {
        expired.emplace_back(peer, id);
      }
    }
    if (!any_live) dead_peers.push_back(peer);
  });
  // Reads the clock and the entry's time afresh, so an entry refreshed since the scan is judged by
  // its new time.
  auto still_expired = [&](const CachedCapability& c) {
    return duration_cast<milliseconds>(clock_() - c.received_at) > limit;
  };
  std::vector<PeerCap> gone;
  for (const auto& [peer, id] : expired) {
    auto caps = entries_.get_mut(peer);
    if (!caps) continue;
    auto it = caps->find(id);
    // A register that refreshed the entry meanwhile keeps it.
    if (it != caps->end() && still_expired(it->second)) {
      caps->erase(it);
      gone.emplace_back(peer, id);
    }
  }
  // The loop above usually leaves these peers empty. Checking under remove_if keeps a peer that
  // has gained a live cap since the scan.
  for (const auto& peer : dead_peers) {
    std::vector<std::string> ids;
    entries_.remove_if([&](const std::string& p, const PeerCaps& caps) {
      if (p != peer) return false;
      for (const auto& [id, c] : caps)
        if (!still_expired(c)) return false;
      // Collected only once no cap is live, so a peer that stays adds no ids to be unindexed.
      for (const auto& [id, c] : caps) ids.push_back(id);
      return true;
    });
    for (auto& id : ids) gone.emplace_back(peer, std::move(id));
  }
  // Expired caps leave the index too.
  for (const auto& pair : gone) unindex(pair);
  return live;
}

ShardedMap<std::string, PeerCaps>::ReadGuard BroadcastCache::get_entry(
    const std::string& peer_id) const {
  return entries_.get(peer_id);
}

void BroadcastCache::for_each_vector(
    const std::function<void(const PeerCap&, const std::vector<float>&)>& fn) const {
  vectors_.for_each(fn);
}

std::optional<std::set<PeerCap>> BroadcastCache::bucket(const vector::BandKey& key) const {
  return buckets_.get_cloned(key);
}

std::optional<std::vector<float>> BroadcastCache::vector_of(const PeerCap& pair) const {
  return vectors_.get_cloned(pair);
}

}  // namespace zelk::discovery::broadcast_cache
