/*
 * Checks the JSON forms of transcripts, reputation lists and JSON-RPC responses: which members may
 * be absent, what stands in for them, and how failures are reported. Most cases read a text into a
 * struct, look at the filled-in values, write it out and read it back, so reader and writer must
 * agree. The failure tables also pin the column in the message, which depends on the exact length
 * of the input; editing an input shifts its expected column.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/json_rpc.h"
#include "protocol/reputation.h"
#include "protocol/transcript.h"

namespace zelk::protocol {
namespace {

// Test inputs must be valid RFC 3339 texts: value() is called without a check on the parse result.
DateTime at(std::string_view text) {
  return parse_rfc3339(text).value();
}

TEST(Transcript, ManifestDefaultsAndPresence) {
  // Covers an absent providerDataRetention and degraded, a null latestHash, a time with an offset
  // and one with a fraction. 10:05:09+02:00 is written back as 08:05:09Z, and .5 as .500.
  auto m = codec::from_json<TranscriptManifest>(
      R"({"schemaVersion":1,"sessionId":"s","capabilityId":"c","portability":"message-only","initialProviderId":"p","createdAt":"2025-03-01T10:05:09+02:00","updatedAt":"2025-03-01T08:05:09.5Z","turnCount":0,"latestHash":null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->provider_data_retention, DataRetention::best_effort);
  EXPECT_FALSE(m->degraded || m->latest_hash || m->forked_from);
  EXPECT_EQ(
      codec::to_json(*m),
      R"({"schemaVersion":1,"sessionId":"s","capabilityId":"c","portability":"message-only","providerDataRetention":"best-effort","initialProviderId":"p","createdAt":"2025-03-01T08:05:09Z","updatedAt":"2025-03-01T08:05:09.500Z","turnCount":0,"degraded":false})");
  TranscriptManifest forked = *m;
  // The two nullopt members of the fork are left out of the JSON instead of being written as null.
  forked.forked_from =
      TranscriptFork{"parent", std::nullopt, std::nullopt, at("2025-01-01T00:00:00Z")};
  forked.latest_hash = "h";
  EXPECT_NE(
      codec::to_json(forked).find(
          R"("latestHash":"h","degraded":false,"forkedFrom":{"sessionId":"parent","forkedAt":"2025-01-01T00:00:00Z"}})"),
      std::string::npos);
  auto back = codec::from_json<TranscriptManifest>(codec::to_json_pretty(forked));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, forked);

  struct Case {
    std::string json, error;
  };
  // An unknown variant is reported at the end of its value: the closing quote of "full" is column
  // 21. A missing member is known once the object ends, so column 162 is the closing brace.
  for (
      const Case& c : {
          Case{R"({"portability":"full"})",
               "unknown variant `full`, expected one of `lossless`, `message-only`, `none` at line "
               "1 column 21"},
          Case{
              R"({"schemaVersion":1,"sessionId":"s","capabilityId":"c","initialProviderId":"p","createdAt":"2025-03-01T08:05:09Z","updatedAt":"2025-03-01T08:05:09Z","turnCount":0})",
              "missing field `portability` at line 1 column 162"},
      }) {
    auto r = codec::from_json<TranscriptManifest>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Transcript, Turns) {
  TranscriptTurn t{0,
                   MessageRole::assistant,
                   nlohmann::json{{"b", 1}, {"a", {1, "x"}}},
                   at("2025-03-01T08:05:09Z"),
                   "t0",
                   std::nullopt,
                   "prov"};
  // Content is free JSON. The object comes out with a before b although b was given first, because
  // nlohmann::json keeps object keys sorted.
  EXPECT_EQ(
      codec::to_json(t),
      R"({"seq":0,"role":"assistant","content":{"a":[1,"x"],"b":1},"timestamp":"2025-03-01T08:05:09Z","turnId":"t0","providerId":"prov"})");
  for (nlohmann::json content : {nlohmann::json("text"), nlohmann::json::array({1, 2})}) {
    t.content = content;
    auto back = codec::from_json<TranscriptTurn>(codec::to_json(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  auto bot = codec::from_json<TranscriptTurn>(
      R"({"seq":0,"role":"bot","content":1,"timestamp":"2025-03-01T08:05:09Z","turnId":"t","providerId":"p"})");
  ASSERT_FALSE(bot);
  // The largest u32 is 4294967295, so this seq is one too many; column 17 is its last digit.
  auto big = codec::from_json<TranscriptTurn>(
      R"({"seq":4294967296,"role":"user","content":1,"timestamp":"2025-03-01T08:05:09Z","turnId":"t","providerId":"p"})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
}

TEST(Reputation, ListFile) {
  auto empty = read_reputation_list(" [ ] \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Taken before reading, because an absent firstSeen is filled with the current time and can be
  // checked just against this lower bound.
  const DateTime before = now_utc();
  auto list = read_reputation_list(
      R"([{"peerId":"p","success":3,"failure":1,"lastSeen":"2025-03-01T08:05:09Z","blacklisted":false,"avgRespMs":120,"blacklistCount":null}])");
  ASSERT_TRUE(list) << list.error().message();
  const ReputationRecord& r = list->at(0);
  EXPECT_EQ(r.overload, 0u);
  EXPECT_GE(r.first_seen, before);
  EXPECT_EQ(r.avg_resp_ms, 120.0);
  EXPECT_FALSE(r.blacklist_count);
  // Defaults are written out explicitly, an integer average gains its .0, and the absent
  // blacklistCount is dropped.
  std::string written = write_reputation_list(*list);
  EXPECT_NE(written.find("\n    \"overload\": 0,"), std::string::npos);
  EXPECT_NE(written.find("\"firstSeen\": \""), std::string::npos);
  EXPECT_NE(written.find("\"avgRespMs\": 120.0\n"), std::string::npos);
  EXPECT_EQ(written.find("blacklistCount"), std::string::npos);
  auto back = read_reputation_list(written);
  ASSERT_TRUE(back);
  // The filled-in firstSeen must survive the text form unchanged, or this comparison fails.
  EXPECT_EQ(*back, *list);
  ReputationRecord inf = r;
  // JSON has no infinity, so the value is written as null.
  inf.avg_resp_ms = std::numeric_limits<double>::infinity();
  EXPECT_NE(write_reputation_list({inf}).find("\"avgRespMs\": null"), std::string::npos);

  struct Case {
    std::string text, error;
  };
  // Missing members are reported at the brace closing the record, bad numbers at their last digit,
  // and trailing text at its first character: the second bracket pair of "[] []" starts at column
  // 4.
  for (const Case& c : {
           Case{R"([{"peerId":"p","success":0,"failure":0,"blacklisted":false}])",
                "missing field `lastSeen` at line 1 column 59"},
           Case{R"([{"peerId":"p","success":-1}])",
                "invalid value: integer `-1`, expected u32 at line 1 column 27"},
           Case{R"([{"peerId":"p","success":4294967296}])",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
           Case{"[] []", "trailing characters at line 1 column 4"},
       }) {
    auto r2 = read_reputation_list(c.text);
    ASSERT_FALSE(r2) << c.text;
    EXPECT_EQ(r2.error().message(), c.error) << c.text;
  }
}

TEST(JsonRpc, Responses) {
  auto ok = codec::from_json<JsonRpcResp>(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 3u);
  EXPECT_EQ(ok->result, (nlohmann::json{{"tools", nlohmann::json::array()}}));
  auto err = codec::from_json<JsonRpcResp>(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":1}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(mcp_error_text(*err->error), "MCP error -32601: Method not found");
  // A null result reads the same as an absent one, so this response holds neither a result nor an
  // error.
  auto null_result = codec::from_json<JsonRpcResp>(R"({"id":3,"result":null})");
  ASSERT_TRUE(null_result);
  EXPECT_FALSE(null_result->result || null_result->error);
  // A message without an id still parses; callers must check id before using it.
  auto notification = codec::from_json<JsonRpcResp>(R"({"jsonrpc":"2.0","method":"x"})");
  ASSERT_TRUE(notification);
  EXPECT_FALSE(notification->id);
  struct Case {
    std::string json, error;
  };
  // The missing message is reported where the inner error object closes, at column 26, not at the
  // end of the whole text.
  for (const Case& c : {
           Case{R"({"id":3,"error":{"code":1}})", "missing field `message` at line 1 column 26"},
           Case{R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
           Case{R"({"id":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 9"},
           Case{R"({"id":1} x)", "trailing characters at line 1 column 10"},
       }) {
    auto r = codec::from_json<JsonRpcResp>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zelk::protocol
