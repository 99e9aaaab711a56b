/*
 * Hashes peer ids into the key space and keeps peers in the bucket picked by their XOR distance to
 * the local key. Within a bucket, place() holds disconnected entries ahead of connected ones, and
 * replacement rests on that order: the front entry alone tells whether anyone can be replaced.
 * update() parks a newcomer to a full bucket in its single pending slot, and a caller has to run
 * apply_pending() later for the wait to take effect. The table has no lock of its own.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>
#include <bit>

#include "core/crypto.h"

namespace zelk::p2p::kad {

namespace {
constexpr std::size_t kMaxEntryAddrs = 16;

// An address already present keeps its position. At 16 addresses the front one, added earliest,
// makes way for the new one.
void merge_addrs(std::vector<Multiaddr>& into, const std::vector<Multiaddr>& from) {
  for (const auto& a : from) {
    if (std::find(into.begin(), into.end(), a) != into.end()) continue;
    if (into.size() >= kMaxEntryAddrs) into.erase(into.begin());
    into.push_back(a);
  }
}
}  // namespace

Key key_of(std::span<const std::uint8_t> bytes) {
  return crypto::sha256(bytes);
}

Key key_of(const PeerId& peer) {
  return key_of(peer.bytes());
}

// Index 0 is the most significant byte, so std::array's operator< orders distances by size.
Key distance(const Key& a, const Key& b) {
  Key d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

std::optional<std::size_t> bucket_index(const Key& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == 0) continue;
    // With d[0] = 0 and d[1] = 0x10, leading is 8 + 3 = 11 and the bucket is 244.
    std::size_t leading = i * 8 + static_cast<std::size_t>(std::countl_zero(d[i]));
    return 255 - leading;
  }
  return std::nullopt;
}

// The index must be at most 255, or 255 - index wraps around. XOR undoes itself, so the distance
// from local to the returned key is d again.
Key random_key_in_bucket(const Key& local, std::size_t index) {
  Key d{};
  auto rnd = crypto::random_bytes(32);
  std::copy(rnd.begin(), rnd.end(), d.begin());
  // Distance with its highest set bit at `index`: clear everything above, set that bit.
  std::size_t leading = 255 - index;
  // For index 250, leading is 5: the top five bits of d[0] are cleared and 0x04 is set, while the
  // bits below stay random.
  for (std::size_t bit = 0; bit < leading; ++bit) d[bit / 8] &= ~(0x80 >> (bit % 8));
  d[leading / 8] |= (0x80 >> (leading % 8));
  return distance(local, d);
}

RoutingTable::RoutingTable(const PeerId& local, std::size_t bucket_size,
                           Clock::duration pending_timeout)
    : local_(key_of(local)), k_(bucket_size), pending_timeout_(pending_timeout) {}

RoutingTable::Bucket* RoutingTable::bucket_for(const PeerId& peer) {
  auto idx = bucket_index(distance(local_, key_of(peer)));
  // Distance zero means the peer is the local node, which has no bucket; callers must handle the
  // null.
  if (!idx) return nullptr;
  return &buckets_[*idx];
}

void RoutingTable::place(Bucket& b, RoutingEntry e) {
  if (e.connected) {
    b.entries.push_back(std::move(e));
    return;
  }
  // A disconnected entry goes behind those already disconnected, so the front is the one placed
  // longest ago. With no connected entry this is the end of the list.
  auto first_connected = std::find_if(b.entries.begin(), b.entries.end(),
                                      [](const RoutingEntry& x) { return x.connected; });
  b.entries.insert(first_connected, std::move(e));
}

RoutingTable::Update RoutingTable::update(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                                          bool connected, Clock::time_point now) {
  Bucket* b = bucket_for(peer);
  if (!b) return Update::self;
  auto it = std::find_if(b->entries.begin(), b->entries.end(),
                         [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != b->entries.end()) {
    RoutingEntry e = std::move(*it);
    b->entries.erase(it);
    merge_addrs(e.addrs, addrs);
    // Passing false does not clear the flag of a known peer; set_disconnected() does that.
    if (connected) e.connected = true;
    place(*b, std::move(e));
    return Update::updated;
  }
  if (b->pending && b->pending->entry.peer == peer) {
    merge_addrs(b->pending->entry.addrs, addrs);
    b->pending->entry.connected = b->pending->entry.connected || connected;
    return Update::pending;
  }
  RoutingEntry e{peer, {}, connected, key_of(peer)};
  merge_addrs(e.addrs, addrs);
  if (b->entries.size() < k_) {
    place(*b, std::move(e));
    return Update::inserted;
  }
  // If the front entry is connected, so are all the others. A second newcomer also gets full while
  // the slot is taken.
  if (!b->entries.front().connected && !b->pending) {
    b->pending = Pending{std::move(e), now + pending_timeout_};
    return Update::pending;
  }
  return Update::full;
}

void RoutingTable::set_disconnected(const PeerId& peer) {
  Bucket* b = bucket_for(peer);
  if (!b) return;
  auto it = std::find_if(b->entries.begin(), b->entries.end(),
                         [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != b->entries.end()) {
    RoutingEntry e = std::move(*it);
    b->entries.erase(it);
    e.connected = false;
    place(*b, std::move(e));
  } else if (b->pending && b->pending->entry.peer == peer) {
    b->pending->entry.connected = false;
  }
}

void RoutingTable::remove(const PeerId& peer) {
  Bucket* b = bucket_for(peer);
  if (!b) return;
  std::erase_if(b->entries, [&](const RoutingEntry& e) { return e.peer == peer; });
  if (b->pending && b->pending->entry.peer == peer) b->pending.reset();
  // A pending entry exists just while its bucket is full, so a freed place goes to it at once,
  // whatever its ready time. The reset above comes first, or the removed peer could be promoted
  // here.
  if (b->pending && b->entries.size() < k_) {
    place(*b, std::move(b->pending->entry));
    b->pending.reset();
  }
}

std::vector<PeerId> RoutingTable::apply_pending(Clock::time_point now) {
  std::vector<PeerId> added;
  for (auto& b : buckets_) {
    if (!b.pending || b.pending->ready > now) continue;
    if (b.entries.size() >= k_) {
      // The front entry may have reconnected during the wait, so it is tested again.
      if (b.entries.front().connected) {  // nobody to replace: the newcomer is dropped
        b.pending.reset();
        continue;
      }
      b.entries.erase(b.entries.begin());
    }
    // The id is copied out before the entry is moved from.
    added.push_back(b.pending->entry.peer);
    place(b, std::move(b.pending->entry));
    b.pending.reset();
  }
  return added;
}

std::vector<RoutingEntry> RoutingTable::closest(const Key& target, std::size_t count) const {
  // Sorting keys with pointers avoids moving whole entries with their address lists; just the n
  // winners are copied. Pending entries are not candidates.
  std::vector<std::pair<Key, const RoutingEntry*>> all;
  for (const auto& b : buckets_)
    for (const auto& e : b.entries) all.emplace_back(distance(target, e.key), &e);
  std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RoutingEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  auto idx = bucket_index(distance(local_, key_of(peer)));
  if (!idx) return nullptr;
  for (const auto& e : buckets_[*idx].entries)
    if (e.peer == peer) return &e;
  return nullptr;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

std::vector<std::size_t> RoutingTable::filled_buckets() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < buckets_.size(); ++i)
    if (!buckets_[i].entries.empty()) out.push_back(i);
  return out;
}

}  // namespace zelk::p2p::kad
