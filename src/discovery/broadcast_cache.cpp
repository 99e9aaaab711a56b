#include "discovery/broadcast_cache.h"

#include <cmath>
#include <sstream>

namespace zelk::discovery::broadcast_cache {

BroadcastCache::BroadcastCache(std::chrono::seconds entry_ttl, LshSettings lsh, std::size_t,
                               std::size_t)
    : ttl_(entry_ttl), lsh_(lsh) {}

void BroadcastCache::index_locked(const CachedCap& cap) {
  if (!cap.capability.vector_f32) return;
  const auto& sv = *cap.capability.vector_f32;
  if (model_version_ && sv.m != model_version_) return;
  auto floats = sv.floats();
  if (!floats || floats->empty()) return;
  PeerCap key{cap.peer_id, cap.capability.id};
  for (auto& band : vector::lsh_band_keys(*floats, lsh_.bits_per_band, lsh_.bands))
    buckets_[band].insert(key);
  vectors_[key] = std::move(*floats);
}

void BroadcastCache::drop_index_locked(const std::string& peer_id, const std::string& cap_id) {
  PeerCap key{peer_id, cap_id};
  vectors_.erase(key);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it->second.erase(key);
    it = it->second.empty() ? buckets_.erase(it) : std::next(it);
  }
}

void BroadcastCache::register_caps(const std::string& peer_id, std::vector<std::string> multiaddrs,
                                   std::vector<protocol::RegistryCapability> caps) {
  std::unique_lock lock(mutex_);
  if (auto it = peers_.find(peer_id); it != peers_.end()) {
    for (const auto& [id, _] : it->second.caps) drop_index_locked(peer_id, id);
  }
  PeerEntry entry;
  const auto now = std::chrono::steady_clock::now();
  for (auto& c : caps) {
    std::string id = c.id;
    CachedCap cached{peer_id, multiaddrs, std::move(c), now};
    index_locked(cached);
    entry.caps.insert_or_assign(std::move(id), std::move(cached));
  }
  peers_[peer_id] = std::move(entry);
}

void BroadcastCache::unregister(const std::string& peer_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return unregister_peer(peer_id);
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return;
  for (const auto& id : ids) {
    it->second.caps.erase(id);
    drop_index_locked(peer_id, id);
  }
  if (it->second.caps.empty()) peers_.erase(it);
}

void BroadcastCache::unregister_peer(const std::string& peer_id) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return;
  for (const auto& [id, _] : it->second.caps) drop_index_locked(peer_id, id);
  peers_.erase(it);
}

void BroadcastCache::set_model_version(const std::string& version) {
  std::unique_lock lock(mutex_);
  if (model_version_ == version) return;
  model_version_ = version;
  vectors_.clear();
  buckets_.clear();
  for (const auto& [_, peer] : peers_)
    for (const auto& [__, cap] : peer.caps) index_locked(cap);
}

std::optional<std::string> BroadcastCache::model_version() const {
  std::shared_lock lock(mutex_);
  return model_version_;
}

std::vector<CachedCap> BroadcastCache::sweep() const {
  std::shared_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::vector<CachedCap> out;
  for (const auto& [_, peer] : peers_)
    for (const auto& [__, cap] : peer.caps)
      if (now - cap.seen_at <= ttl_) out.push_back(cap);
  return out;
}

std::optional<PeerEntry> BroadcastCache::get_entry(const std::string& peer_id) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<float>> BroadcastCache::vector_of(const PeerCap& key) const {
  std::shared_lock lock(mutex_);
  auto it = vectors_.find(key);
  if (it == vectors_.end()) return std::nullopt;
  return it->second;
}

std::vector<PeerCap> BroadcastCache::vector_keys() const {
  std::shared_lock lock(mutex_);
  std::vector<PeerCap> out;
  for (const auto& [k, _] : vectors_) out.push_back(k);
  return out;
}

bool BroadcastCache::has_buckets() const {
  std::shared_lock lock(mutex_);
  return !buckets_.empty();
}

std::set<PeerCap> BroadcastCache::bucket_members(
    const std::vector<std::pair<std::size_t, std::string>>& keys) const {
  std::shared_lock lock(mutex_);
  std::set<PeerCap> out;
  for (const auto& k : keys)
    if (auto it = buckets_.find(k); it != buckets_.end())
      out.insert(it->second.begin(), it->second.end());
  return out;
}

}  // namespace zelk::discovery::broadcast_cache

namespace zelk::discovery::vector {
namespace {
// A fixed pseudo-random value in [-1, 1) for one coordinate of one hyperplane.
float plane_value(std::uint64_t plane, std::uint64_t dim) {
  std::uint64_t z = plane * 0x9E3779B97F4A7C15ull + dim + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0);
}
}  // namespace

std::vector<std::pair<std::size_t, std::string>> lsh_band_keys(const std::vector<float>& v,
                                                               std::size_t bits,
                                                               std::size_t bands) {
  std::vector<std::pair<std::size_t, std::string>> out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t b = 0; b < bands; ++b) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < bits; ++i) {
      const std::uint64_t plane = b * bits + i;
      float dot = 0;
      for (std::size_t d = 0; d < v.size(); ++d) dot += v[d] * plane_value(plane, d);
      key = (key << 1) | (dot >= 0 ? 1u : 0u);
    }
    std::string text;
    const std::size_t digits = (bits + 3) / 4;
    for (std::size_t i = digits; i-- > 0;) text.push_back(kHex[(key >> (4 * i)) & 0xF]);
    out.emplace_back(b, std::move(text));
  }
  return out;
}

std::optional<protocol::SerializedVector> embedding_to_base64(
    const std::vector<float>& v, std::optional<std::string> model_version) {
  if (v.empty()) return std::nullopt;
  return protocol::SerializedVector::from_floats(v, std::move(model_version));
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace zelk::discovery::vector

namespace zelk::discovery::find {

float jaccard_similarity(std::string_view a, std::string_view b) {
  auto words = [](std::string_view s) {
    std::set<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  const auto wa = words(a), wb = words(b);
  std::size_t common = 0;
  for (const auto& w : wa) common += wb.count(w);
  const std::size_t either = wa.size() + wb.size() - common;
  if (either == 0) return 0;
  return static_cast<float>(common) / static_cast<float>(either);
}

}  // namespace zelk::discovery::find

namespace zelk::discovery::announce {

std::vector<std::string> retain_advertisable_addrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a.find("/p2p-circuit/") != std::string::npos) {
      out.push_back(a);
      continue;
    }
    if (a.find("/ip4/127.") != std::string::npos || a.find("/ip6/::1/") != std::string::npos ||
        a.find("/ip4/10.") != std::string::npos || a.find("/ip4/192.168.") != std::string::npos ||
        a.find("/ip4/198.18.") != std::string::npos)
      continue;
    if (auto p = a.find("/ip4/172."); p != std::string::npos) {
      const std::size_t start = p + 9;
      const std::size_t end = a.find('.', start);
      const std::string second =
          a.substr(start, end == std::string::npos ? std::string::npos : end - start);
      int n = -1;
      try {
        n = std::stoi(second);
      } catch (...) {
      }
      if (n >= 16 && n <= 31) continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace zelk::discovery::announce
