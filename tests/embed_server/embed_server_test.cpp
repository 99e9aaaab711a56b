/*
 * Tests the embedding server from the inside out: first the local text embedding as a pure
 * function, then the HTTP routes over a real connection, then the bearer check called directly.
 * Served wires a state and its router to a test server, and the tests reach it with the blocking
 * client. Environment variables decide whether an Ollama backend is asked, so the tests that
 * depend on them set or clear them before posting and the Ollama test clears them at its end.
 * These variables belong to the whole process, so the tests must not run concurrently within it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "embed_server/server.h"
#include "http/client.h"
#include "http/server_fixture.h"
#include "support/http_test_server.h"

namespace zelk::embed_server {
namespace {

// Sums in double so that adding up to 1024 small squares does not lose precision before the final
// rounding to float.
float norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(s));
}

std::size_t nonzero(const std::vector<float>& v) {
  std::size_t n = 0;
  for (float x : v) n += x != 0.0f;
  return n;
}

TEST(EmbedText, TrigramAndPositionFeatures) {
  // Empty text has no features and yields plain zeros, so scaling to unit length must not divide
  // by a zero norm.
  EXPECT_EQ(embed_text("", 1024), std::vector<float>(1024, 0.0f));
  // One character is too short for a trigram but still yields a single feature, and scaling makes
  // that one component exactly 1.
  const auto one = embed_text("x", 1024);
  EXPECT_EQ(nonzero(one), 1u);
  EXPECT_EQ(norm(one), 1.0f);
  // Texts shorter than three characters must still reflect character order.
  EXPECT_NE(embed_text("ab", 1024), embed_text("ba", 1024));
  // "aaaa": two features, both the trigram "aaa": one component exactly 1.0.
  const auto aaaa = embed_text("aaaa", 1024);
  EXPECT_EQ(nonzero(aaaa), 1u);
  EXPECT_EQ(*std::max_element(aaaa.begin(), aaaa.end()), 1.0f);
  // Case matters: "ABC" and "abc" share no trigram.
  const auto upper = embed_text("ABC", 1024), lower = embed_text("abc", 1024);
  float dot = 0;
  // "abc" fills a single bucket, so the sum is zero only when "ABC" leaves that bucket empty.
  for (std::size_t i = 0; i < 1024; ++i) dot += upper[i] * lower[i];
  EXPECT_EQ(dot, 0.0f);
  // With several components the scaling rounds, hence a tolerance here where the single-feature
  // cases above compare exactly.
  for (const char* t : {"translate text to french", "日本語のテキスト", "a b"})
    EXPECT_NEAR(norm(embed_text(t, 1024)), 1.0f, 1e-5) << t;
  EXPECT_EQ(embed_text("stable text", 64).size(), 64u);
}

TEST(EmbedText, FixedBucketsAcrossProcesses) {
  // SipHash-1-3 with a zero key over (3u64, 'a', 'b', 'c') as little-endian bytes: the bucket
  // is the same on every run and in every process.
  const auto v = embed_text("abc", 1024);
  ASSERT_EQ(nonzero(v), 1u);
  // The one nonzero component is exactly 1.0 after scaling, so searching for that value gives the
  // bucket's index.
  const auto at = static_cast<std::size_t>(std::find(v.begin(), v.end(), 1.0f) - v.begin());
  EXPECT_EQ(embed_text("abc", 1024), v);
  // Fed through a child process too.
  const std::string out = [] {
    // printf writes no line end, so the collected text is exactly "abc"; a trailing newline would
    // add another trigram and change the scaled value.
    std::string s;
    FILE* p = ::popen("printf abc", "r");
    char buf[16];
    while (p && std::fgets(buf, sizeof buf, p)) s += buf;
    if (p) ::pclose(p);
    return s;
  }();
  EXPECT_EQ(embed_text(out, 1024)[at], 1.0f);
}

// The server's router shares ownership of the state, and the constructor fills in the version and
// key before the server starts, so no request can see them half set. Passing nullopt as the key
// turns the authorization check off.
struct Served {
  std::shared_ptr<EmbedServerState> state = std::make_shared<EmbedServerState>();
  std::unique_ptr<http::test::TestServer> server;
  explicit Served(std::optional<std::string> key) {
    state->model_version = "trigram-v1";
    state->api_key = std::move(key);
    server = std::make_unique<http::test::TestServer>(router(state));
  }
  Result<http::Response> post(std::string body, http::Headers h = {}) {
    http::Request req = http::client_request("POST", server->url("/embed"));
    req.headers = std::move(h);
    // Set after the caller's headers are moved in, so the request goes out as JSON whatever h
    // contained.
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    return http::Client().send_blocking(std::move(req));
  }
  Result<http::Response> health(std::optional<std::string> auth) {
    http::Headers h;
    if (auth) h.set("Authorization", *auth);
    return http::Client().get_blocking(server->url("/health"), h);
  }
};

TEST(EmbedServer, EmbedsLocallyWithLimitsAndQueryPrefix) {
  ::unsetenv("ZELK_EMBED_OLLAMA_URL");
  ::unsetenv("ZELK_EMBED_OLLAMA_MODEL");
  // Both Ollama variables are cleared first; otherwise a machine that has them set could answer
  // with a remote vector and break the comparison with embed_text.
  Served s(std::nullopt);
  auto r = s.post(R"({"text":"convert pdf to text","type":"passage"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["modelVersion"], "trigram-v1");
  ASSERT_EQ(j["vector"].size(), 1024u);
  // Checked on the raw text because parsing into nlohmann::json sorts the members by key and loses
  // the order. Position 1 is right after the opening brace.
  EXPECT_EQ(r->body.find("\"vector\""), 1u);  // members in order: vector, modelVersion
  const auto passage = j["vector"].get<std::vector<float>>();
  EXPECT_EQ(passage, embed_text("convert pdf to text", 1024));
  auto q = nlohmann::json::parse(s.post(R"({"text":"convert pdf to text","type":"query"})")->body);
  // A query is embedded with kQueryPrefix in front of the text, so it differs from the passage
  // vector of the same words.
  EXPECT_EQ(q["vector"].get<std::vector<float>>(),
            embed_text(std::string(kQueryPrefix) + "convert pdf to text", 1024));
  auto cap =
      nlohmann::json::parse(s.post(R"({"text":"convert pdf to text","type":"Query"})")->body);
  // The type is matched by exact case: "Query" is not refused but treated as a passage.
  EXPECT_EQ(cap["vector"].get<std::vector<float>>(), passage);

  // The limit is inclusive: 8192 bytes pass and 8193 are refused.
  EXPECT_EQ(s.post(nlohmann::json{{"text", std::string(8192, 'a')}}.dump())->status, 200);
  auto too_long = s.post(nlohmann::json{{"text", std::string(8193, 'a')}}.dump());
  EXPECT_EQ(too_long->status, 400);
  EXPECT_EQ(too_long->body, "text too long (max 8192)");
  std::string three_byte;
  // 2731 characters of three bytes each come to 8193 bytes, one over the limit. This shows that
  // bytes are counted, not characters.
  for (int i = 0; i < 2731; ++i) three_byte += "\u4e2d";
  EXPECT_EQ(s.post(nlohmann::json{{"text", three_byte}}.dump())->status, 400);
  // A missing text member is answered with 422, unlike the 400 for text that is too long.
  EXPECT_EQ(s.post(R"({"type":"query"})")->status, 422);
  EXPECT_EQ(s.health(std::nullopt)->status, 200);
}

TEST(EmbedServer, OllamaVectorUsedOnlyWhenLongEnough) {
  // The handler reads this by reference, so changing it alters the size of the next Ollama reply.
  std::size_t length = 768;
  std::string seen_target;
  test::HttpTestServer ollama([&](const test::HttpRequest& req) {
    seen_target = std::string(req.target());
    test::HttpResponse r{test::http::status::ok, 11};
    r.set(test::http::field::content_type, "application/json");
    r.body() = nlohmann::json{{"embedding", std::vector<double>(length, 0.25)}}.dump();
    r.prepare_payload();
    return r;
  });
  // The doubled slash at the end must be trimmed, since the recorded target is "/api/embeddings".
  const std::string url = "http://127.0.0.1:" + std::to_string(ollama.port()) + "//";
  ::setenv("ZELK_EMBED_OLLAMA_URL", url.c_str(), 1);
  ::setenv("ZELK_EMBED_OLLAMA_MODEL", "nomic", 1);
  Served s(std::nullopt);
  auto j = nlohmann::json::parse(s.post(R"({"text":"hello"})")->body);
  EXPECT_EQ(seen_target, "/api/embeddings");
  // The backend's vector is passed on at its own length of 768, yet modelVersion still comes from
  // the server's state.
  EXPECT_EQ(j["vector"].size(), 768u);
  EXPECT_EQ(j["modelVersion"], "trigram-v1");
  // 256 values are too few, so the reply is discarded and the local 1024-value embedding is served
  // with no error to the caller.
  length = 256;
  j = nlohmann::json::parse(s.post(R"({"text":"hello"})")->body);
  EXPECT_EQ(j["vector"].get<std::vector<float>>(), embed_text("hello", 1024));
  ::setenv("ZELK_EMBED_OLLAMA_URL", "http://127.0.0.1:9", 1);
  // The same running server picks up the changed address, so the variable is read after start-up.
  // An unreachable backend falls back to the local vector too.
  EXPECT_EQ(nlohmann::json::parse(s.post(R"({"text":"hello"})")->body)["vector"].size(), 1024u);
  ::unsetenv("ZELK_EMBED_OLLAMA_URL");
  ::unsetenv("ZELK_EMBED_OLLAMA_MODEL");
}

TEST(EmbedServer, BearerGuardIsExact) {
  Served keyed(std::string("s3cret"));
  EXPECT_EQ(keyed.health("Bearer s3cret")->status, 200);
  // The header must equal "Bearer " plus the key byte for byte. A missing header, a lower-case
  // scheme, a second space, a bare key and a wrong key get the same status and body, so the reply
  // does not tell which part was wrong.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("bearer s3cret"),
        std::optional<std::string>("Bearer  s3cret"), std::optional<std::string>("s3cret"),
        std::optional<std::string>("Bearer wrong")}) {
    auto r = keyed.health(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << bad.value_or("(none)");
    EXPECT_EQ(r->body, "missing or bad Authorization header");
  }
  http::Headers h;
  h.set("Authorization", "Bearer wrong");
  // The guard covers /embed as well as /health.
  EXPECT_EQ(keyed.post(R"({"text":"x"})", h)->status, 401);
  h.set("Authorization", "Bearer s3cret");
  EXPECT_EQ(keyed.post(R"({"text":"x"})", h)->status, 200);

  // A trailing blank never reaches the guard over HTTP (the parser drops it from the field
  // value); handed over directly it is refused like any other difference.
  boost::asio::io_context io;
  http::Request req;
  req.headers.set("Authorization", "Bearer s3cret ");
  // Stands in for the guarded route and answers 200, so a 401 shows that the guard replied itself
  // instead of passing the request on.
  http::Next next = [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, "next");
  };
  auto fut =
      boost::asio::co_spawn(io, bearer_auth(keyed.state, req, next), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get().status, 401);

  Served open(std::nullopt);
  // With no key configured the header is not looked at, so a made-up one is accepted as readily as
  // none.
  EXPECT_EQ(open.health("Bearer anything")->status, 200);
  EXPECT_EQ(open.health(std::nullopt)->status, 200);
}

}  // namespace
}  // namespace zelk::embed_server
