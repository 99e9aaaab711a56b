#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

// A hash map split into shards, each behind its own reader-writer lock, for registries that
// many tasks touch at once: work on different keys rarely waits, and no operation locks more
// than one shard at a time. Walks visit the shards one after another, so they see no single
// consistent cut while other threads change the map; a walk, and a lookup whose key falls in a
// shard that holds no entry, pass over that shard without taking its lock.
namespace zelk {

// Hashes text keys from std::string and std::string_view alike.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

namespace detail {
template <class K>
struct DefaultMapHash {
  using type = std::hash<K>;
};
template <>
struct DefaultMapHash<std::string> {
  using type = TextHash;
};

// A key looked up with the hash that already chose its shard, so that the shard's own map
// does not hash it again.
template <class Q>
struct HashedKey {
  const Q& key;
  std::size_t hash;
};

template <class Q>
const Q& bare_key(const HashedKey<Q>& k) {
  return k.key;
}
template <class Q>
const Q& bare_key(const Q& k) {
  return k;
}

// The shard map's hasher: the given hash for a key that carries one, else Hash. Hashing a
// stored key is not noexcept, so libstdc++ keeps each entry's hash beside it: a removal or a
// rehash does not work it out again.
template <class K, class Hash>
struct ShardHash {
  using is_transparent = void;
  std::size_t operator()(const K& key) const { return Hash{}(key); }
  template <class Q>
  std::size_t operator()(const HashedKey<Q>& key) const {
    return key.hash;
  }
};

struct ShardKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return bare_key(a) == bare_key(b);
  }
};
}  // namespace detail

template <class K, class V, class Hash = typename detail::DefaultMapHash<K>::type>
class ShardedMap {
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, detail::ShardHash<K, Hash>, detail::ShardKeyEqual> map;
    // map.size(), kept under the write lock, read without a lock by the walks and lookups: a
    // shard seen empty is one that was empty at that moment. Relaxed order is enough: an
    // insert that happened before the reader looked (through the shard's lock or any other
    // ordering) is seen, as one atomic's later value always is; one still racing with the look
    // may or may not be, as with the lock. Nothing else is read on the strength of the count.
    std::atomic<std::size_t> count{0};
    void recount() { count.store(map.size(), std::memory_order_relaxed); }
    bool empty_now() const { return count.load(std::memory_order_relaxed) == 0; }
  };

 public:
  // Shared access to one entry; the entry's shard stays read-locked while the guard lives.
  class ReadGuard {
   public:
    explicit operator bool() const { return value_ != nullptr; }
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_; }

   private:
    friend class ShardedMap;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const V* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const V* value_;
  };

  // Exclusive access to one entry; the entry's shard stays write-locked while the guard lives.
  class WriteGuard {
   public:
    explicit operator bool() const { return value_ != nullptr; }
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    friend class ShardedMap;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, V* value)
        : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::shared_mutex> lock_;
    V* value_;
  };

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // The hash that places `key`. A caller that reaches the same entry more than once works it
  // out once and hands it back with the key (`with_hash`), which is then not hashed again; the
  // key must outlive the pair.
  template <class Q>
  static std::size_t hash_of(const Q& key) {
    return Hash{}(key);
  }
  template <class Q>
  static detail::HashedKey<Q> with_hash(const Q& key, std::size_t hash) {
    return {key, hash};
  }

  template <class Q>
  ReadGuard get(const Q& key) const {
    const auto [s, hashed] = locate(key);
    if (s.empty_now()) return ReadGuard({}, nullptr);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(hashed);
    const V* value = it == s.map.end() ? nullptr : &it->second;
    if (value == nullptr) lock.unlock();
    return ReadGuard(std::move(lock), value);
  }

  template <class Q>
  WriteGuard get_mut(const Q& key) {
    auto [s, hashed] = locate(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(hashed);
    V* value = it == s.map.end() ? nullptr : &it->second;
    if (value == nullptr) lock.unlock();
    return WriteGuard(std::move(lock), value);
  }

  // The entry of `key`, created with V{} when missing (only then is a K made of `key`),
  // write-locked.
  template <class Q>
  WriteGuard entry(const Q& key) {
    auto [s, hashed] = locate(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(hashed);
    if (it == s.map.end()) {
      it = s.map.try_emplace(K(detail::bare_key(key))).first;
      s.recount();
    }
    return WriteGuard(std::move(lock), &it->second);
  }

  // A copy of the entry, or nothing.
  template <class Q>
  std::optional<V> get_cloned(const Q& key) const {
    if (auto g = get(key)) return *g;
    return std::nullopt;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const auto [s, hashed] = locate(key);
    if (s.empty_now()) return false;
    std::shared_lock lock(s.mutex);
    return s.map.find(hashed) != s.map.end();
  }

  // Stores the value, replacing an entry of the same key; returns the replaced value.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    s.recount();
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(value));
  }

  // An entry taken out whole or to be put in whole, node and all (see extract).
  using Node = typename std::unordered_map<K, V, detail::ShardHash<K, Hash>,
                                           detail::ShardKeyEqual>::node_type;

  // Stores the node's entry, replacing the value of an entry of the same key (the given node is
  // handed back then, with its value moved out); no allocation. Returns an empty node when the
  // entry took the given one.
  Node insert(Node&& node) { return insert(std::move(node), hash_of(node.key())); }
  // The same for a node whose key's hash the caller has (hash_of).
  Node insert(Node&& node, std::size_t hash) {
    Shard& s = shards_[hash % kShards];
    std::unique_lock lock(s.mutex);
    auto r = s.map.insert(std::move(node));
    s.recount();
    if (!r.inserted) r.position->second = std::move(r.node.mapped());
    return std::move(r.node);
  }

  // Removes the entry and hands back its node (empty when there is none), which a caller may
  // fill again and store with insert(Node&&) without an allocation.
  template <class Q>
  Node extract(const Q& key) {
    auto [s, hashed] = locate(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(hashed);
    if (it == s.map.end()) return Node();
    Node node = s.map.extract(it);
    s.recount();
    return node;
  }

  // Removes the entry and hands back its key and value.
  template <class Q>
  std::optional<std::pair<K, V>> remove(const Q& key) {
    Node node = extract(key);
    if (node.empty()) return std::nullopt;
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped()));
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      if (s.empty_now()) continue;
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  // Calls fn(key, value) for every entry, each shard under its read lock in turn. fn must not
  // call back into the map.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      if (s.empty_now()) continue;
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Removes the entries for which pred(key, value) holds, each shard under its write lock in
  // turn; returns how many went.
  template <class P>
  std::size_t remove_if(P&& pred) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      if (s.empty_now()) continue;
      std::unique_lock lock(s.mutex);
      removed += std::erase_if(s.map, [&](auto& kv) { return pred(kv.first, kv.second); });
      s.recount();
    }
    return removed;
  }

  // Calls fn(key, value&) for every entry, each shard under its write lock in turn, and removes
  // the entries for which it returns true; returns how many went.
  template <class F>
  std::size_t update_and_remove_if(F&& fn) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      if (s.empty_now()) continue;
      std::unique_lock lock(s.mutex);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (fn(it->first, it->second)) {
          it = s.map.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      s.recount();
    }
    return removed;
  }

 private:
  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[Hash{}(key) % kShards];
  }
  // The key's shard, and the key with the hash that chose it for the lookup in the shard's map:
  // one hash for both.
  template <class Q>
  std::pair<Shard&, detail::HashedKey<Q>> locate(const Q& key) {
    const std::size_t h = Hash{}(key);
    return {shards_[h % kShards], {key, h}};
  }
  template <class Q>
  std::pair<const Shard&, detail::HashedKey<Q>> locate(const Q& key) const {
    const std::size_t h = Hash{}(key);
    return {shards_[h % kShards], {key, h}};
  }
  // A key that comes with its hash is not hashed again.
  template <class Q>
  std::pair<Shard&, detail::HashedKey<Q>> locate(const detail::HashedKey<Q>& key) {
    return {shards_[key.hash % kShards], key};
  }
  template <class Q>
  std::pair<const Shard&, detail::HashedKey<Q>> locate(const detail::HashedKey<Q>& key) const {
    return {shards_[key.hash % kShards], key};
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace zelk
