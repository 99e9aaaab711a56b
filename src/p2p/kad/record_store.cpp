/*
 * Keeps records and provider lists in two independent maps, bounded by the configured limits. The
 * caller passes in the time; an entry counts as expired from the very instant of its expiry.
 * provided_count_ follows how many provider entries name the local peer, so code that adds or
 * removes such an entry must adjust it too.
 */
#include "p2p/kad/record_store.h"

#include <algorithm>

namespace zelk::p2p::kad {

RecordStore::RecordStore(const PeerId& local, StoreLimits limits)
    : local_(local), limits_(limits) {}

Result<void> RecordStore::put(Record r) {
  if (r.value.size() > limits_.max_value_bytes) return Error("ValueTooLarge", Errc::limit_exceeded);
  auto it = records_.find(r.key);
  // Only a new key counts against the limit: with room for two and a and b stored, a can still be
  // replaced but c is refused.
  if (it == records_.end() && records_.size() >= limits_.max_records)
    return Error("MaxRecords", Errc::limit_exceeded);
  // Copied because the stored record keeps its own key; moving r.key out would leave that one
  // empty.
  Bytes key = r.key;
  records_.insert_or_assign(std::move(key), std::move(r));
  return ok();
}

// The pointer leads into the map, so finish with it before changing the store.
const Record* RecordStore::get(const Bytes& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (it->second.expires && *it->second.expires <= now) {
    records_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void RecordStore::remove(const Bytes& key) {
  records_.erase(key);
}

std::vector<Record> RecordStore::records() const {
  std::vector<Record> out;
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

Result<void> RecordStore::add_provider(ProviderRecord p) {
  // Creates an empty list for an unseen key; the refusal below erases it again.
  auto& list = providers_[p.key];
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const ProviderRecord& x) { return x.provider == p.provider; });
  // A renewal replaces the entry in place, so neither limit nor the count is involved.
  if (same != list.end()) {
    *same = std::move(p);
    return ok();
  }
  // Worked out now because p is moved from before the count is raised.
  bool ours = p.provider == local_;
  if (ours && provided_count_ >= limits_.max_provided_keys) {
    if (list.empty()) providers_.erase(p.key);
    return Error("MaxProvidedKeys", Errc::limit_exceeded);
  }
  if (list.size() >= limits_.max_providers_per_key) {
    // Keep the closest providers: the newcomer replaces the farthest one if it is closer.
    Key target = key_of(p.key);
    auto farther = [&](const ProviderRecord& a, const ProviderRecord& b) {
      return distance(target, key_of(a.provider)) < distance(target, key_of(b.provider));
    };
    auto far = std::max_element(list.begin(), list.end(), farther);
    // With a full list at distances 3, 9 and 5, a newcomer at 4 replaces 9; one at 9 or more is
    // dropped, yet the call still succeeds.
    if (!farther(p, *far)) return ok();
    if (far->provider == local_) --provided_count_;
    *far = std::move(p);
  } else {
    list.push_back(std::move(p));
  }
  if (ours) ++provided_count_;
  return ok();
}

std::vector<ProviderRecord> RecordStore::providers(const Bytes& key, Clock::time_point now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  std::vector<ProviderRecord> out;
  for (const auto& p : it->second)
    if (p.expires > now) out.push_back(p);
  return out;
}

// Takes no time, so lapsed entries are listed until expire runs.
std::vector<Bytes> RecordStore::provided() const {
  std::vector<Bytes> out;
  for (const auto& [k, list] : providers_)
    for (const auto& p : list)
      if (p.provider == local_) out.push_back(k);
  return out;
}

void RecordStore::expire(Clock::time_point now) {
  std::erase_if(records_,
                [&](const auto& kv) { return kv.second.expires && *kv.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    // Counted before the erase below, while the entries can still be seen.
    for (const auto& p : it->second)
      if (p.expires <= now && p.provider == local_) --provided_count_;
    std::erase_if(it->second, [&](const ProviderRecord& p) { return p.expires <= now; });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace zelk::p2p::kad
