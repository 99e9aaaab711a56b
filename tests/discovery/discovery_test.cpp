#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/broadcast_cache.h"
#include "discovery/embedding.h"
#include "support/http_test_server.h"

namespace zelk::discovery {
namespace {

protocol::RegistryCapability cap(std::string id, std::optional<protocol::SerializedVector> v = {}) {
  protocol::RegistryCapability c;
  c.id = std::move(id);
  c.short_description = "d";
  c.vector_f32 = std::move(v);
  return c;
}

TEST(AdvertisableAddrs, DropsLoopbackAndPrivateRangesKeepsCircuits) {
  const std::vector<std::string> in = {
      "/ip4/127.0.0.1/tcp/1",  "/ip6/::1/tcp/1",
      "/ip4/10.0.0.1/tcp/1",   "/ip4/192.168.1.1/tcp/1",
      "/ip4/172.16.0.1/tcp/1", "/ip4/172.31.9.9/tcp/1",
      "/ip4/172.32.0.1/tcp/1", "/ip4/198.18.0.1/tcp/1",
      "/ip4/8.8.8.8/tcp/1",    "/ip4/10.0.0.1/tcp/1/p2p/R/p2p-circuit/p2p/X"};
  EXPECT_EQ(announce::retain_advertisable_addrs(in),
            (std::vector<std::string>{"/ip4/172.32.0.1/tcp/1", "/ip4/8.8.8.8/tcp/1",
                                      "/ip4/10.0.0.1/tcp/1/p2p/R/p2p-circuit/p2p/X"}));
}

TEST(Jaccard, DistinctWordsInCommonOverWordsInEither) {
  EXPECT_FLOAT_EQ(find::jaccard_similarity("a b c", "b c d"), 0.5f);
  EXPECT_FLOAT_EQ(find::jaccard_similarity("a a", "a"), 1.0f);
  EXPECT_FLOAT_EQ(find::jaccard_similarity("", " "), 0.0f);
}

TEST(BroadcastCache, RegisterReplacesUnregisterRemovesAndVectorsFollowTheModel) {
  broadcast_cache::BroadcastCache c(std::chrono::seconds(3600), {30, 8});
  const std::vector<float> v = {1, 0, 0.5f};
  c.register_caps("P", {"/a"},
                  {cap("x", protocol::SerializedVector::from_floats(v, "m1")), cap("y")});
  EXPECT_EQ(c.sweep().size(), 2u);
  EXPECT_TRUE(c.vector_of({"P", "x"}));
  c.set_model_version("m2");
  EXPECT_FALSE(c.vector_of({"P", "x"}));
  EXPECT_FALSE(c.has_buckets());
  c.set_model_version("m1");
  EXPECT_TRUE(c.vector_of({"P", "x"}));
  EXPECT_EQ(c.bucket_members(vector::lsh_band_keys(v, 8, 30)).size(), 1u);
  c.unregister("P", {"x"});
  EXPECT_EQ(c.sweep().size(), 1u);
  EXPECT_FALSE(c.vector_of({"P", "x"}));
  c.register_caps("P", {"/b"}, {cap("z")});
  EXPECT_EQ(c.get_entry("P")->caps.size(), 1u);
  c.unregister("P", {});
  EXPECT_FALSE(c.get_entry("P"));
}

TEST(Vectors, BandKeysAreStableAndCosineIsZeroForAZeroVector) {
  const std::vector<float> v = {0.1f, -0.2f, 0.3f};
  const auto keys = vector::lsh_band_keys(v, 8, 30);
  ASSERT_EQ(keys.size(), 30u);
  EXPECT_EQ(keys[0].second.size(), 2u);
  EXPECT_EQ(keys, vector::lsh_band_keys(v, 8, 30));
  EXPECT_FLOAT_EQ(vector::cosine(v, v), 1.0f);
  EXPECT_EQ(vector::cosine(v, {0, 0, 0}), 0.0f);
  EXPECT_FALSE(vector::embedding_to_base64({}, std::nullopt));
}

TEST(Embedding, ReplyRules) {
  auto e = embedding::parse_embedding_reply(R"({"vector":[1,"x",2.5],"modelVersion":"m"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vector, (std::vector<float>{1, 2.5f}));
  EXPECT_EQ(e->model_version, "m");
  EXPECT_FALSE(embedding::parse_embedding_reply(R"({"vector":["x"]})"));
  EXPECT_FALSE(embedding::parse_embedding_reply(R"({"vector":{}})"));
  EXPECT_FALSE(embedding::parse_embedding_reply("nope"));
  EXPECT_FALSE(
      embedding::parse_embedding_reply(R"({"vector":[1],"modelVersion":3})")->model_version);
}

TEST(Embedding, PostsTheTextAndReadsTheVector) {
  std::string seen_target, seen_body;
  test::HttpTestServer server([&](const test::HttpRequest& req) {
    seen_target = std::string(req.target());
    seen_body = req.body();
    test::HttpResponse r{test::http::status::ok, 11};
    r.set(test::http::field::content_type, "application/json");
    r.body() = R"({"vector":[0.5,1],"modelVersion":"mv"})";
    r.prepare_payload();
    return r;
  });
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(
      io,
      embedding::fetch_embedding("http://127.0.0.1:" + std::to_string(server.port()) + "//", "hi",
                                 "query"),
      boost::asio::use_future);
  io.run();
  auto e = f.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vector, (std::vector<float>{0.5f, 1}));
  EXPECT_EQ(e->model_version, "mv");
  EXPECT_EQ(seen_target, "/embed");
  EXPECT_EQ(seen_body, R"({"text":"hi","type":"query"})");
}

TEST(Embedding, UnreachableServiceGivesNothing) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(
      io, embedding::fetch_embedding("http://127.0.0.1:9/", "t", "query", std::chrono::seconds(2)),
      boost::asio::use_future);
  io.run();
  EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace zelk::discovery
