#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/kept_nodes.h"
#include "core/sharded_map.h"
#include "core/uuid.h"

namespace zelk {
namespace {

TEST(ShardedMap, EntriesAreFoundReplacedAndRemovedByKey) {
  ShardedMap<std::string, int> map;
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_EQ(map.insert("a", 2), 1);
  *map.entry("b") += 5;
  EXPECT_EQ(map.get_cloned(std::string_view("b")), 5);
  EXPECT_TRUE(map.contains(std::string_view("a")));
  {
    auto g = map.get_mut(std::string_view("a"));
    ASSERT_TRUE(g);
    *g = 9;
  }
  EXPECT_FALSE(map.get(std::string_view("zz")));
  auto removed = map.remove(std::string_view("a"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->second, 9);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.remove_if([](const std::string&, int v) { return v == 5; }), 1u);
  EXPECT_EQ(map.size(), 0u);
}

// Walks pass over shards that hold nothing: a shard that emptied and filled again, by any of
// the ways entries come and go, is walked again.
TEST(ShardedMap, WalksFollowEntriesThroughEveryWayTheyComeAndGo) {
  ShardedMap<std::string, int> map;
  auto walked = [&] {
    std::set<std::string> keys;
    map.for_each([&](const std::string& k, int) { keys.insert(k); });
    return keys;
  };
  for (int i = 0; i < 64; ++i) map.insert("k" + std::to_string(i), i);
  EXPECT_EQ(map.size(), 64u);
  EXPECT_EQ(map.remove_if([](const std::string&, int v) { return v % 2 == 0; }), 32u);
  EXPECT_EQ(map.update_and_remove_if([](const std::string&, int& v) {
    v += 100;
    return v % 4 == 1;
  }),
            16u);
  EXPECT_EQ(map.size(), 16u);
  EXPECT_EQ(walked().size(), 16u);
  for (const std::string& k : walked()) EXPECT_TRUE(map.remove(k));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(walked().empty());
  EXPECT_EQ(map.remove_if([](const std::string&, int) { return true; }), 0u);
  map.insert("again", 1);
  *map.entry("made") += 2;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(walked(), (std::set<std::string>{"again", "made"}));
}

// Every way of reaching an entry finds it under any form of its key, also after the shard
// maps grew and shrank many times over.
TEST(ShardedMap, KeysOfEveryFormFindTheirEntriesThroughGrowthAndShrinkage) {
  ShardedMap<std::string, int> map;
  constexpr int kKeys = 3000;
  auto key = [](int i) { return "key-" + std::to_string(i) + std::string(i % 40, 'x'); };
  for (int i = 0; i < kKeys; ++i) EXPECT_FALSE(map.insert(key(i), i));
  for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(map.remove(key(i)));
  for (int i = 0; i < kKeys; i += 4) *map.entry(std::string_view(key(i))) = -i;
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = key(i);
    const bool odd = i % 2 == 1;
    const bool back = i % 4 == 0;
    SCOPED_TRACE(k);
    EXPECT_EQ(map.contains(std::string_view(k)), odd || back);
    EXPECT_EQ(map.contains(k.c_str()), odd || back);
    EXPECT_EQ(map.get_cloned(k), odd    ? std::optional<int>(i)
                                 : back ? std::optional<int>(-i)
                                        : std::nullopt);
    if (odd) {
      auto g = map.get_mut(std::string_view(k));
      ASSERT_TRUE(g);
      *g += kKeys;
    }
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys / 2 + kKeys / 4));
  for (int i = 1; i < kKeys; i += 2) {
    auto removed = map.remove(std::string_view(key(i)));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->first, key(i));
    EXPECT_EQ(removed->second, i + kKeys);
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys / 4));

  ShardedMap<int, int> numbers;
  for (int i = 0; i < kKeys; ++i) numbers.insert(i * 7919, i);
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(numbers.get_cloned(i * 7919), i);
  EXPECT_FALSE(numbers.contains(1));
}

TEST(ShardedMap, ConcurrentWritersOfManyKeysLoseNothing) {
  ShardedMap<std::string, int> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ++*map.entry("k" + std::to_string(i % 100));
    });
  for (auto& t : threads) t.join();
  int total = 0;
  map.for_each([&](const std::string&, int v) { total += v; });
  EXPECT_EQ(total, 16000);
  EXPECT_EQ(map.size(), 100u);
}

// A key stored by one thread is found by another that learns of it afterwards, by every kind of
// lookup, while the rest of the map is empty (lookups pass over an empty shard without its
// lock). The writer takes each key out again once the reader has looked, so the shards keep
// going from empty to filled and back, and it stores them by each of the ways entries come in.
TEST(ShardedMap, LookupsOnAnotherThreadFindEveryKeyStoredBeforeTheyLooked) {
  using Map = ShardedMap<std::string, int>;
  Map map;
  constexpr int kRounds = 3000;
  auto key = [](int i) { return "run-" + std::to_string(i); };
  std::atomic<int> stored{-1};
  std::atomic<int> looked{-1};
  std::thread writer([&] {
    Map::Node spare;
    for (int i = 0; i < kRounds; ++i) {
      if (i % 3 == 0 || spare.empty()) {
        map.insert(key(i), i);
      } else if (i % 3 == 1) {
        *map.entry(key(i)) = i;
      } else {
        spare.key() = key(i);
        spare.mapped() = i;
        spare = map.insert(std::move(spare));
      }
      stored.store(i, std::memory_order_release);
      while (looked.load(std::memory_order_acquire) < i) std::this_thread::yield();
      spare = map.extract(key(i));
    }
  });
  int missed = 0;
  for (int i = 0; i < kRounds; ++i) {
    while (stored.load(std::memory_order_acquire) < i) std::this_thread::yield();
    const std::string k = key(i);
    const std::string_view view = k;
    missed += !map.contains(view);
    missed += !map.contains(Map::with_hash(view, Map::hash_of(view)));
    missed += !map.get(view);
    missed += map.get_cloned(k) != i;
    looked.store(i, std::memory_order_release);
  }
  writer.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.contains(key(0)));
}

// An entry taken out as a node leaves the map (and its walks) like a removed one; the node,
// given a new key and value, goes back in without an allocation of the map's own and is found
// under its new key. A node whose key is there already replaces that entry's value and comes
// back.
TEST(ShardedMap, NodesTakenOutGoBackInUnderTheirNewKeys) {
  using Map = ShardedMap<std::string, int>;
  Map map;
  for (int i = 0; i < 40; ++i) map.insert("task-" + std::to_string(i), i);
  EXPECT_TRUE(map.extract(std::string_view("missing")).empty());
  Map::Node node = map.extract(std::string_view("task-7"));
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node.key(), "task-7");
  EXPECT_EQ(node.mapped(), 7);
  EXPECT_EQ(map.size(), 39u);
  EXPECT_FALSE(map.contains(std::string_view("task-7")));
  std::size_t walked = 0;
  map.for_each([&](const std::string& k, int) {
    ++walked;
    EXPECT_NE(k, "task-7");
  });
  EXPECT_EQ(walked, 39u);

  node.key() = "task-100";
  node.mapped() = 100;
  EXPECT_TRUE(map.insert(std::move(node)).empty());
  EXPECT_EQ(map.get_cloned(std::string_view("task-100")), 100);
  EXPECT_EQ(map.size(), 40u);

  Map::Node again = map.extract(std::string("task-100"));
  again.key() = "task-3";
  again.mapped() = 33;
  Map::Node back = map.insert(std::move(again));
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.key(), "task-3");
  EXPECT_EQ(map.get_cloned(std::string_view("task-3")), 33);
  EXPECT_FALSE(map.contains(std::string_view("task-100")));
  EXPECT_EQ(map.size(), 39u);
}

// A key handed over with its hash (worked out once by hash_of) reaches the same entry as the
// plain key, through every access, for keys spread over all shards; a node goes back in under
// the shard its given hash names, where plain keys find it.
TEST(ShardedMap, KeysWithTheirHashReachTheEntriesOfThePlainKeys) {
  using Map = ShardedMap<std::string, int>;
  Map map;
  constexpr int kKeys = 200;
  auto key = [](int i) { return "task-" + std::to_string(i); };
  for (int i = 0; i < kKeys; i += 2) map.insert(key(i), i);
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = key(i);
    const std::string_view view = k;
    const std::size_t h = Map::hash_of(k);
    SCOPED_TRACE(k);
    ASSERT_EQ(Map::hash_of(view), h);
    const auto hashed = Map::with_hash(view, h);
    const bool held = i % 2 == 0;
    EXPECT_EQ(map.contains(hashed), held);
    EXPECT_EQ(static_cast<bool>(map.get(hashed)), held);
    EXPECT_EQ(map.get_cloned(hashed), held ? std::optional<int>(i) : std::nullopt);
    if (auto g = map.get_mut(hashed)) *g += 1000;
    *map.entry(hashed) += 1;  // made for an odd key, with the plain key as its own
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i)
    EXPECT_EQ(map.get_cloned(key(i)), i % 2 == 0 ? i + 1001 : 1) << key(i);

  for (int i = 0; i < kKeys; i += 3) {
    const std::string k = key(i);
    Map::Node node = map.extract(Map::with_hash(k, Map::hash_of(k)));
    ASSERT_FALSE(node.empty()) << k;
    EXPECT_EQ(node.key(), k);
    EXPECT_FALSE(map.contains(k));
    node.key() = "moved-" + k;
    node.mapped() = -i;
    const std::size_t h = Map::hash_of(node.key());
    EXPECT_TRUE(map.insert(std::move(node), h).empty());
    EXPECT_EQ(map.get_cloned("moved-" + k), -i);
    auto removed = map.remove(Map::with_hash(std::string_view("moved-" + k), h));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->second, -i);
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys - (kKeys + 2) / 3));
}

// A thread keeps up to its limit of the nodes given to it and hands them back before making
// new ones; empty nodes are not kept, and no thread sees another's.
TEST(KeptNodes, AThreadKeepsUpToItsLimitOfTheNodesItGives) {
  using Set = std::set<std::string>;
  using Kept = KeptNodes<Set::node_type>;
  EXPECT_EQ(Kept::kept(), 0u);
  EXPECT_TRUE(Kept::take().empty());
  Set set;
  for (std::size_t i = 0; i < Kept::kKept + 8; ++i) set.insert("id-" + std::to_string(i));
  while (!set.empty()) Kept::give(set.extract(set.begin()));
  EXPECT_EQ(Kept::kept(), Kept::kKept);
  Kept::give(Set::node_type());
  EXPECT_EQ(Kept::kept(), Kept::kKept);
  std::thread([] { EXPECT_EQ(Kept::kept(), 0u); }).join();

  Set::node_type node = Kept::take();
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(Kept::kept(), Kept::kKept - 1);
  node.value() = "fresh";
  set.insert(std::move(node));
  EXPECT_EQ(set, Set{"fresh"});
  while (Kept::kept() > 0) EXPECT_FALSE(Kept::take().empty());
  EXPECT_TRUE(Kept::take().empty());
}

TEST(KeptNodes, OnlyKeysOfIdSizeAreWorthKeeping) {
  std::string id(36, 'a');
  EXPECT_TRUE(kept_text(id));
  std::string large(4096, 'a');
  EXPECT_FALSE(kept_text(large));
  large.resize(8);  // the buffer stays as large
  EXPECT_FALSE(kept_text(large));
}

TEST(Uuid, VersionsVariantAndTimeOrder) {
  const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  const std::regex v7(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto a = uuid::v4();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    seen.insert(a);
    // Written into a buffer of its own: every one of the 36 characters set.
    std::array<char, 36> in_place;
    in_place.fill('\0');
    uuid::v4(in_place);
    const std::string b(in_place.data(), in_place.size());
    EXPECT_TRUE(std::regex_match(b, v4)) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 200u);
  const auto early = uuid::v7(from_unix_millis(1'700'000'000'000));
  const auto late = uuid::v7(from_unix_millis(1'700'000'000'001));
  EXPECT_TRUE(std::regex_match(early, v7)) << early;
  EXPECT_EQ(early.substr(0, 13), "018bcfe5-6800");
  EXPECT_LT(early, late);
}

}  // namespace
}  // namespace zelk
