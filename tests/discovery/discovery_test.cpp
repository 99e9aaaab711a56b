/*
 * Checks the discovery helpers through their public calls: address filtering, token similarity,
 * score ordering, the broadcast cache and the embedding client. The cache tests share one pattern:
 * a Fixture supplies a hand-moved clock, caps are registered, and then the entries, the vector
 * table and the LSH buckets are checked together, because a cap that leaves one must leave the
 * others. The embedding tests parse replies directly first and then go through a local HTTP
 * server, with run() driving the coroutine to its end. No test sleeps; expiry and eviction depend
 * on the moved clock alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/announce.h"
#include "discovery/broadcast_cache.h"
#include "discovery/embedding.h"
#include "discovery/find.h"
#include "support/http_test_server.h"
#include "vector/embedding.h"
#include "vector/lsh.h"

namespace zelk::discovery {
namespace {

using broadcast_cache::BroadcastCache;
using Clock = std::chrono::system_clock;

// An empty v leaves vector_f32 unset, so cap("c") gives a capability that can be cached but has
// nothing to index. The model tag travels inside the encoded vector, so it is dropped as well when
// there is no vector.
protocol::RegistryCapability cap(std::string id, std::vector<float> v = {},
                                 std::optional<std::string> model = std::nullopt) {
  protocol::RegistryCapability c;
  c.id = std::move(id);
  c.short_description = "d";
  if (!v.empty()) c.vector_f32 = vector::embedding_to_base64(v, std::move(model));
  return c;
}

// A cache whose clock the test moves.
struct Fixture {
  // Time stands still until a test adds to it, so caps registered without a step between them
  // carry the same receive time. The start lies 50 years of 365 days after the epoch, which leaves
  // room to subtract an hour without going negative.
  Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  // The clock lambda holds this Fixture's address, so a Fixture must stay where it was built: a
  // copied or moved one would still read the old object's time. now is declared first so that it
  // has a value before the cache is constructed.
  BroadcastCache cache{[this] { return now; }};

  // Every bucket the pair is in.
  std::size_t bucket_hits(const broadcast_cache::PeerCap& pair, const std::vector<float>& v) {
    // Recomputes the band keys from the vector and looks each one up, so a fully indexed pair
    // scores 30 and a removed one 0. The 8 and 30 must match what the cache uses to build its own
    // keys, or the lookups would miss pairs that are indexed.
    std::size_t n = 0;
    for (const auto& key : vector::lsh_band_keys(v, 8, 30))
      if (auto b = cache.bucket(key); b && b->count(pair)) ++n;
    return n;
  }
};

TEST(AdvertisableAddrs, KeepsPublicAndCircuitsDropsPrivateRanges) {
  // The second part of a 172 address is judged as a number: 016 reads as 16 and +20 as 20, both
  // inside 16 to 31 and dropped, while 15, 32 and 300 fall outside and stay. Of the 198 pair,
  // 198.18 goes and 198.19 stays. A relay circuit survives even behind a 10.x relay, and a private
  // address that follows a dns4 part does not count against it.
  std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/1",
                                    "/ip6/::1/tcp/4001",
                                    "/ip4/10.0.0.1/tcp/1",
                                    "/ip4/192.168.1.1/tcp/1",
                                    "/ip4/198.18.0.1/tcp/1",
                                    "/ip4/172.16.0.5/tcp/4001",
                                    "/ip4/172.31.9.9/tcp/4001",
                                    "/ip4/172.016.0.5/tcp/4001",
                                    "/ip4/172.15.0.1/tcp/4001",
                                    "/ip4/172.32.0.1/tcp/4001",
                                    "/ip4/100.64.1.1/tcp/4001",
                                    "/ip4/198.19.0.1/tcp/4001",
                                    "/ip4/10.0.0.1/tcp/1/p2p/R/p2p-circuit/p2p/X",
                                    "/dns4/x/ip4/172.16.0.1/tcp/1",
                                    "/ip4/172.+20.0.1/tcp/1",
                                    "/ip4/172.300.0.1/tcp/1"};
  // Filters the vector in place and keeps the survivors in their original order, which the exact
  // comparison below relies on.
  announce::retain_advertisable_addrs(addrs);
  EXPECT_EQ(addrs,
            (std::vector<std::string>{"/ip4/172.15.0.1/tcp/4001", "/ip4/172.32.0.1/tcp/4001",
                                      "/ip4/100.64.1.1/tcp/4001", "/ip4/198.19.0.1/tcp/4001",
                                      "/ip4/10.0.0.1/tcp/1/p2p/R/p2p-circuit/p2p/X",
                                      "/dns4/x/ip4/172.16.0.1/tcp/1", "/ip4/172.300.0.1/tcp/1"}));
}

TEST(Jaccard, TokensAreExactBytesSplitAtUnicodeWhiteSpace) {
  // The token sets {a, b} and {b, c} share one token out of three distinct ones, hence 1/3.
  EXPECT_FLOAT_EQ(find::jaccard_similarity("a b", "b c"), 1.0f / 3.0f);
  EXPECT_EQ(find::jaccard_similarity("A", "a"), 0.0f);
  // A side without tokens scores 0, and so do two empty sides, where intersection over union would
  // otherwise be 0 divided by 0.
  EXPECT_EQ(find::jaccard_similarity("  \t", "a"), 0.0f);
  EXPECT_EQ(find::jaccard_similarity("", ""), 0.0f);
  // Repeats collapse, so {a} is compared with {a}; counting duplicates would give less than 1.
  EXPECT_EQ(find::jaccard_similarity("a a", "a"), 1.0f);
  EXPECT_EQ(find::jaccard_similarity("a\tb\nc", "a b c"), 1.0f);
  // No-break space, ideographic space and U+2028 separate tokens as well.
  EXPECT_EQ(find::jaccard_similarity("a\u00a0b\u3000c\u2028d", "a b c d"), 1.0f);
  // A zero-width space (U+200B) is not white space.
  EXPECT_EQ(find::jaccard_similarity("a\u200bb", "a b"), 0.0f);
}

TEST(SortByScore, StableHighestFirst) {
  // "first" and "second" tie at 0.5 and must keep their input order behind "top"; an unstable sort
  // could swap them.
  std::vector<find::ScoredCandidate> c(3);
  c[0].entry.peer_id = "first";
  c[0].score = 0.5f;
  c[1].entry.peer_id = "top";
  c[1].score = 0.9f;
  c[2].entry.peer_id = "second";
  c[2].score = 0.5f;
  find::sort_by_score_desc(c);
  EXPECT_EQ(c[0].entry.peer_id, "top");
  EXPECT_EQ(c[1].entry.peer_id, "first");
  EXPECT_EQ(c[2].entry.peer_id, "second");
  // Long runs go through the merge sort with the same order.
  std::vector<find::ScoredCandidate> many(100);
  // Scores cycle through 0, 1, 2. The top group is therefore indexes 2, 5, 8 and so on, which puts
  // "2" and "5" in front, and the last group is 0, 3, up to 99, which puts "99" at the end.
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].entry.peer_id = std::to_string(i);
    many[i].score = static_cast<float>(i % 3);
  }
  find::sort_by_score_desc(many);
  EXPECT_EQ(many[0].entry.peer_id, "2");
  EXPECT_EQ(many[1].entry.peer_id, "5");
  EXPECT_EQ(many.back().entry.peer_id, "99");
}

TEST(BroadcastCache, RegisterIndexesAndReplacingMovesBuckets) {
  Fixture f;
  // Registering an empty list for an unknown peer creates no entry, so peer_count stays 0.
  f.cache.register_caps("P", {"/a"}, {});
  EXPECT_EQ(f.cache.peer_count(), 0u);
  const std::vector<float> v1 = {1.0f}, v2 = {-1.0f};
  f.cache.register_caps("P", {"/a"}, {cap("c", v1)});
  EXPECT_EQ(f.bucket_hits({"P", "c"}, v1), 30u);
  // Moves the clock so that the received_at check below can tell the second registration from the
  // first.
  f.now += std::chrono::seconds(5);
  f.cache.register_caps("P", {"/b"}, {cap("c", v2)});
  EXPECT_EQ(f.bucket_hits({"P", "c"}, v2), 30u);
  // (1.0) and (-1.0) share no key: the pair left all its old buckets.
  EXPECT_EQ(f.bucket_hits({"P", "c"}, v1), 0u);
  auto entry = f.cache.get_entry("P");
  ASSERT_TRUE(entry);
  // The replacement takes over the new addresses and the new receive time; neither is merged with
  // the old values.
  EXPECT_EQ(entry->at("c").multiaddrs, (std::vector<std::string>{"/b"}));
  EXPECT_EQ(entry->at("c").received_at, f.now);
}

TEST(BroadcastCache, ModelVersionDecidesWhatIsIndexed) {
  Fixture f;
  const std::vector<float> v = {0.5f, 0.25f};
  // No version set: every decodable vector is indexed, whatever its m.
  f.cache.register_caps("P", {}, {cap("a", v, "m1"), cap("b", v, "m2"), cap("c")});
  EXPECT_EQ(f.cache.vector_count(), 2u);
  // A bad vector is cached but not indexed.
  auto broken = cap("d");
  broken.vector_f32 = protocol::SerializedVector{"AACAPw==", 3, std::nullopt};
  // Adds "d" beside the three caps P already has rather than replacing them, which is why the
  // sweep further down counts four entries.
  f.cache.register_caps("P", {}, {broken});
  EXPECT_EQ(f.cache.vector_count(), 2u);

  // Changing the version re-judges caps that are already held: "a" carries m1 and stays indexed,
  // while "b" carries m2 and loses both its vector and its buckets.
  f.cache.set_model_version("m1");
  EXPECT_TRUE(f.cache.vector_of({"P", "a"}));
  EXPECT_FALSE(f.cache.vector_of({"P", "b"}));
  EXPECT_EQ(f.bucket_hits({"P", "b"}, v), 0u);
  EXPECT_EQ(f.cache.sweep().size(), 4u);  // entries keep everything
  // The filter also applies to caps that arrive after the version was set.
  f.cache.register_caps("Q", {}, {cap("x", v, "m2")});
  EXPECT_FALSE(f.cache.vector_of({"Q", "x"}));

  // Clearing the version brings the dropped vectors back from the cached entries with no new
  // registration. P's "a" and "b" and Q's "x" make three; "c" has no vector and "d" does not
  // decode.
  f.cache.set_model_version(std::nullopt);
  EXPECT_EQ(f.cache.vector_count(), 3u);
  // Switching straight to m2 leaves P's "b" and Q's "x", hence two.
  f.cache.set_model_version("m2");
  EXPECT_EQ(f.cache.vector_count(), 2u);
  EXPECT_TRUE(f.cache.vector_of({"Q", "x"}));
}

TEST(BroadcastCache, UnregisterForms) {
  Fixture f;
  const std::vector<float> v = {1.0f};
  f.cache.register_caps("P", {}, {cap("a", v), cap("b", v)});
  f.cache.register_caps("Q", {}, {cap("a", v)});
  // The unknown id "zzz" is passed over and does not stop "a" from being removed.
  f.cache.unregister("P", {"a", "zzz"});
  EXPECT_FALSE(f.cache.vector_of({"P", "a"}));
  EXPECT_EQ(f.bucket_hits({"P", "a"}, v), 0u);
  EXPECT_TRUE(f.cache.get_entry("P"));
  f.cache.unregister("P", {"b"});  // the last cap takes the peer with it
  EXPECT_FALSE(f.cache.get_entry("P"));
  f.cache.unregister("Q", {});  // an empty list removes the whole peer
  EXPECT_FALSE(f.cache.get_entry("Q"));
  EXPECT_EQ(f.cache.vector_count(), 0u);
  // Emptied buckets are erased too, so keys do not pile up as peers come and go.
  EXPECT_EQ(f.cache.bucket_count(), 0u);
  // Removing a peer that was not registered must simply return.
  f.cache.unregister_peer("nobody");
}

TEST(BroadcastCache, TrimmingKeepsSixteenAndDropsTheirIndex) {
  Fixture f;
  const std::vector<float> v = {1.0f, 2.0f};
  std::vector<protocol::RegistryCapability> twenty;
  // Twenty caps arrive at the same instant, so the limit of 16 per peer has no age to go by. Only
  // the counts are checked, not which ids survive.
  for (int i = 0; i < 20; ++i) twenty.push_back(cap("c" + std::to_string(i), v));
  f.cache.register_caps("P", {}, twenty);
  EXPECT_EQ(f.cache.get_entry("P")->size(), 16u);
  EXPECT_EQ(f.cache.vector_count(), 16u);

  Fixture g;
  std::vector<protocol::RegistryCapability> old_ten, new_ten;
  for (int i = 0; i < 10; ++i) {
    old_ten.push_back(cap("old" + std::to_string(i), v));
    new_ten.push_back(cap("new" + std::to_string(i), v));
  }
  g.cache.register_caps("P", {}, old_ten);
  // One second makes the first ten strictly older, so trimming has a definite order to follow.
  g.now += std::chrono::seconds(1);
  g.cache.register_caps("P", {}, new_ten);
  std::size_t newer = 0, older = 0;
  // Ten new and ten old make 20, and four must go to reach 16. They come from the older group,
  // leaving 10 new and 6 old. The conditional picks which counter is incremented.
  for (const auto& [id, c] : *g.cache.get_entry("P")) (id.starts_with("new") ? newer : older)++;
  EXPECT_EQ(newer, 10u);
  EXPECT_EQ(older, 6u);
  // Trimmed caps leave vectors and buckets: memory stays bounded.
  EXPECT_EQ(g.cache.vector_count(), 16u);
  std::size_t members = 0;
  // The caps share one vector and therefore the same 30 buckets, each holding the 16 survivors:
  // 480 memberships. A trimmed pair left behind would raise the sum.
  for (const auto& key : vector::lsh_band_keys(v, 8, 30)) members += g.cache.bucket(key)->size();
  EXPECT_EQ(members, 16u * 30u);
}

TEST(BroadcastCache, EvictionRemovesTheLeastRecentlyHeardPeerAndItsIndex) {
  Fixture f;
  const std::vector<float> v = {1.0f};
  // Fills the cache to its limit of 256 peers, one millisecond apart, so the order in which they
  // were last heard is unambiguous.
  for (int i = 0; i < 256; ++i) {
    f.cache.register_caps("p" + std::to_string(i), {}, {cap("c", v)});
    f.now += std::chrono::milliseconds(1);
  }
  // p0 is heard again: p1 is now the oldest.
  f.cache.register_caps("p0", {}, {cap("c", v)});
  EXPECT_EQ(f.cache.peer_count(), 256u);
  f.cache.register_caps("new", {}, {cap("c", v)});
  EXPECT_EQ(f.cache.peer_count(), 256u);
  EXPECT_FALSE(f.cache.get_entry("p1"));
  EXPECT_TRUE(f.cache.get_entry("p0"));
  EXPECT_TRUE(f.cache.get_entry("new"));
  EXPECT_FALSE(f.cache.vector_of({"p1", "c"}));
  EXPECT_EQ(f.bucket_hits({"p1", "c"}, v), 0u);
  EXPECT_EQ(f.cache.vector_count(), 256u);
  // A held peer never evicts.
  f.cache.register_caps("p2", {}, {cap("d", v)});
  EXPECT_EQ(f.cache.peer_count(), 256u);
  // After p1 left, p2 and p3 were the oldest. Had the extra cap for p2 evicted someone, p3 would
  // have been next in line once p2 was refreshed.
  EXPECT_TRUE(f.cache.get_entry("p3"));
}

TEST(BroadcastCache, SweepExpiresAfterAnHourWithTheIndex) {
  Fixture f;
  const std::vector<float> v = {1.0f};
  f.cache.register_caps("P", {"/a"}, {cap("old", v)});
  f.now += std::chrono::seconds(10);
  f.cache.register_caps("P", {"/a"}, {cap("young", v)});
  f.cache.register_caps("Q", {"/q"}, {cap("q", v)});
  // "old" is now 10 s + 3590 s = 3600 s of age, and the sweep still returns it together with
  // "young" and "q": the limit itself is inclusive.
  f.now += std::chrono::milliseconds(3'600'000 - 10'000);  // "old" exactly at the limit
  EXPECT_EQ(f.cache.sweep().size(), 3u);
  // One millisecond past the hour "old" goes, while "young" in the same peer stays at 3590.001 s.
  // Expiry works by capability, not by peer.
  f.now += std::chrono::milliseconds(1);
  auto live = f.cache.sweep();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_FALSE(f.cache.get_entry("P")->count("old"));
  EXPECT_FALSE(f.cache.vector_of({"P", "old"}));
  EXPECT_EQ(f.bucket_hits({"P", "old"}, v), 0u);
  // "young" and "q" reach 3600.001 s, so the sweep removes them, and the peers left without caps
  // disappear as well.
  f.now += std::chrono::seconds(10);
  EXPECT_TRUE(f.cache.sweep().empty());
  EXPECT_EQ(f.cache.peer_count(), 0u);
  EXPECT_EQ(f.cache.vector_count(), 0u);
  EXPECT_EQ(f.cache.bucket_count(), 0u);
}

TEST(Embedding, ReplyRules) {
  EXPECT_FALSE(embedding::parse_embedding_reply(R"({"vector":[],"modelVersion":"m"})"));
  // Elements that are not numbers are skipped; when none remain, the reply is refused just like an
  // empty vector.
  EXPECT_FALSE(embedding::parse_embedding_reply(R"({"vector":["x",null]})"));
  EXPECT_FALSE(embedding::parse_embedding_reply("nope"));
  EXPECT_FALSE(embedding::parse_embedding_reply("[1]"));
  // Skipping "x" leaves 1, 2.5 and -3. A modelVersion that is not a string is dropped without
  // failing the reply.
  auto e = embedding::parse_embedding_reply(R"({"vector":[1,"x",2.5,-3],"modelVersion":3})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vector, (std::vector<float>{1.0f, 2.5f, -3.0f}));
  EXPECT_FALSE(e->model_version);
  // Zeros are valid numbers, so an all-zero vector counts as a real result.
  auto zeros = embedding::parse_embedding_reply(R"({"vector":[0,0],"modelVersion":"m"})");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->model_version, "m");
}

// Runs a coroutine to completion on the calling thread: io.run() returns once the work is done, so
// get() does not wait and rethrows whatever the coroutine threw. make is called here, so the
// lambda and the locals it refers to outlive the coroutine.
template <class F>
auto run(F&& make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(Embedding, PostsPassageAndQueryAndIgnoresErrorStatus) {
  std::vector<std::string> targets, bodies;
  // Captured by reference, so the test can change the server's answer between calls without
  // restarting it.
  int status = 200;
  test::HttpTestServer server([&](const test::HttpRequest& req) {
    targets.emplace_back(req.target());
    bodies.push_back(req.body());
    test::HttpResponse r{static_cast<test::http::status>(status), 11};
    r.set(test::http::field::content_type, "application/json");
    r.body() = R"({"vector":[0.5,1],"modelVersion":"mv"})";
    r.prepare_payload();
    return r;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = embedding::make_client();
  ASSERT_TRUE(client);
  // The trailing slashes on the base must be trimmed; the recorded target is "/embed" and not
  // "///embed".
  auto e = run([&] { return embedding::fetch_embedding(*client, base + "//", "hi"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vector, (std::vector<float>{0.5f, 1}));
  EXPECT_EQ(e->model_version, "mv");
  auto q = run([&] { return embedding::fetch_query_embedding(*client, base, "hi"); });
  ASSERT_TRUE(q);
  EXPECT_EQ(targets, (std::vector<std::string>{"/embed", "/embed"}));
  // Compared as raw text, so the member order and the absence of spaces are fixed too. The two
  // calls differ in the type value alone.
  EXPECT_EQ(bodies[0], R"({"text":"hi","type":"passage"})");
  EXPECT_EQ(bodies[1], R"({"text":"hi","type":"query"})");
  // The body remains a valid embedding, so the status alone makes the next call return nothing.
  // The call after it shows that a failed connection also ends in an empty result, not an
  // exception.
  status = 500;
  EXPECT_FALSE(run([&] { return embedding::fetch_embedding(*client, base, "hi"); }));
  EXPECT_FALSE(run([&] { return embedding::fetch_embedding(*client, "http://127.0.0.1:9", "t"); }));
}

}  // namespace
}  // namespace zelk::discovery
