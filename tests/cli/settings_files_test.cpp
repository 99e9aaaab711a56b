// The entries of the small settings files under the state directory, and how those files are
// read and replaced.
#include <fstream>

#include <gtest/gtest.h>

#include "cli/auth_proxy/credentials.h"
#include "cli/auth_proxy/providers.h"
#include "cli/auth_proxy/usage.h"
#include "cli/cmds/gateway.h"
#include "cli/cmds/publish_mcp.h"
#include "cli/cmds/quota.h"
#include "cli/cmds/tap.h"
#include "cli/cmds/trust.h"
#include "codec/json_file.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

// Turns a parse result into plain text, so a table case can hold it beside the expected message. A
// parse that succeeds where an error was expected compares as "ok" and fails the case.
std::string outcome(const auto& r) {
  return r ? std::string("ok") : r.error().message();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the caller reads them back. The parent directory has to exist already.
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SettingsEntries, DefaultsOfAbsentMembers) {
  auto taps = codec::from_json<cmds::tap::TapRegistry>(
      R"({"taps":[{"name":"core","source":"https://example.org/t.git"}]})");
  ASSERT_FALSE(taps);  // every member of a tap entry is required
  // Column 61 is the brace that closes the entry: a member can be called missing only once its
  // object has ended.
  EXPECT_EQ(taps.error().message(), "missing field `addedAt` at line 1 column 61");
  EXPECT_TRUE(codec::from_json<cmds::tap::TapRegistry>("{}")->taps.empty());

  auto gateways = codec::from_json<cmds::gateway::GatewayConfig>(
      R"({"gateways":[{"name":"g","platform":"tg"},{"name":"h","platform":"tg","env":{}}]})");
  ASSERT_TRUE(gateways);
  // An absent env reads the same as an empty one, whereas name and platform have no default.
  EXPECT_EQ(gateways->gateways[0], (cmds::gateway::GatewayEntry{"g", "tg", {}}));
  EXPECT_TRUE(gateways->gateways[1].env.empty());

  auto quotas = codec::from_json<cmds::quota::QuotaConfig>("{}");
  ASSERT_TRUE(quotas);
  EXPECT_EQ(*quotas, cmds::quota::QuotaConfig{});
  auto caller = codec::from_json<cmds::quota::QuotaConfig>(R"({"callers":{"P":{}}})");
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->callers.at("P").daily_tokens, 0u);

  // The member `tokens` is absent here and takes its default. The -2 shows that request times are
  // signed, so a negative one does not make the file unreadable.
  auto usage = codec::from_json<auth_proxy::AuthProxyUsage>(R"({"requests":[1,-2]})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->tokens, auth_proxy::UsageCounters{});

  // A label of null counts as no label, not as a wrong type.
  auto trust = codec::from_json<cmds::trust::TrustStore>(
      R"({"owners":[{"id":"zelk1x","addedAt":"t","label":null}],"peers":[]})");
  ASSERT_TRUE(trust);
  EXPECT_FALSE(trust->owners[0].label);
}

TEST(SettingsEntries, RequiredMembersAndWireFormat) {
  struct Case {
    // Both members own their text because outcome() returns a temporary; a view would dangle by
    // the time the loop body runs.
    std::string outcome, error;
  };
  // Missing members are reported at the closing brace, wrong values where they stand. The entry
  // with `"env":{"A":1}` also lacks its platform, but the integer at column 37 is met first and
  // decides the message.
  for (const Case& c : {
           Case{outcome(codec::from_json<cmds::trust::TrustStore>(
                    R"({"owners":[{"id":"zelk1x"}],"peers":[]})")),
                "missing field `addedAt` at line 1 column 26"},
           Case{outcome(codec::from_json<cmds::trust::TrustStore>(R"({"owners":[]})")),
                "missing field `peers` at line 1 column 13"},
           Case{outcome(codec::from_json<cmds::tap::TapRegistry>(R"({"taps":[{"name":"n"}]})")),
                "missing field `source` at line 1 column 21"},
           Case{outcome(codec::from_json<cmds::gateway::GatewayConfig>(
                    R"({"gateways":[{"name":"n","env":{"A":1}}]})")),
                "invalid type: integer `1`, expected a string at line 1 column 37"},
           Case{outcome(codec::from_json<cmds::gateway::GatewayConfig>(
                    R"({"gateways":[{"name":"n"}]})")),
                "missing field `platform` at line 1 column 25"},
           Case{outcome(codec::from_json<auth_proxy::WireFormat>(R"("OpenAI")")),
                "unknown variant `OpenAI`, expected `anthropic` or `openai` at line 1 column 8"},
       }) {
    EXPECT_EQ(c.outcome, c.error);
  }
  EXPECT_EQ(*codec::from_json<auth_proxy::WireFormat>(R"("openai")"),
            auth_proxy::WireFormat::openai);
  EXPECT_EQ(codec::to_json(auth_proxy::WireFormat::anthropic), R"("anthropic")");
  // The display name is separate from the wire name: `OpenAI` is what people see, yet the parser
  // above rejects it and takes only `openai`.
  EXPECT_EQ(auth_proxy::display(auth_proxy::WireFormat::openai), "OpenAI");
  EXPECT_EQ(auth_proxy::display(auth_proxy::WireFormat::anthropic), "Anthropic");
  EXPECT_EQ(cmds::publish_mcp::display(cmds::publish_mcp::McpTransport::sse), "Sse");
}

TEST(UsageCounters, FreshPeriodsAndTheRequestWindow) {
  auth_proxy::AuthProxyUsage u;
  // The window is 86,400,000 ms. With now at 86,401,000 the limit is 1000, so 0 and 1000 are
  // dropped, while 86,400,999 is 1 ms old and stays.
  u.requests = {0, 1000, 86'400'999, 90'000'000};
  u.tokens = {"2026-12-11", "2026-12", 10, 20, 30, 40};
  u.bring_up_to_date(86'401'000, "2026-12-12", "2026-12");
  // Requests a whole day old or older go; later ones stay, also one from the future.
  EXPECT_EQ(u.requests, (std::vector<std::int64_t>{86'400'999, 90'000'000}));
  // Only the day has changed, so the day counters 10 and 20 restart at 0 and the month counters 30
  // and 40 carry on.
  EXPECT_EQ(u.tokens, (auth_proxy::UsageCounters{"2026-12-12", "2026-12", 0, 0, 30, 40}));

  auth_proxy::UsageCounters fresh;
  // Counters that have not been used yet take both period starts from the first roll.
  fresh.roll("2026-12-12", "2026-12");
  EXPECT_EQ(fresh.day_start, "2026-12-12");
  EXPECT_EQ(fresh.month_start, "2026-12");

  // With 5, 0, 30 and 40 the four counters all differ, so two swapped members would show in the
  // text below.
  u.tokens.input_day = 5;
  EXPECT_EQ(codec::to_json_pretty(u),
            "{\n  \"requests\": [\n    86400999,\n    90000000\n  ],\n  \"tokens\": {\n"
            "    \"dayStart\": \"2026-12-12\",\n    \"monthStart\": \"2026-12\",\n"
            "    \"inputDay\": 5,\n    \"outputDay\": 0,\n    \"inputMonth\": 30,\n"
            "    \"outputMonth\": 40\n  }\n}");
}

TEST(ClaudeCredentials, WrappedOrBarePayload) {
  auto wrapped = auth_proxy::parse_credentials_blob(
      R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":1700000000000},"other":1})");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, (auth_proxy::OAuthPayload{"tok", 1700000000000}));
  // A null wrapper does not end the search: the same object is then read as a bare payload.
  auto bare_after_null =
      auth_proxy::parse_credentials_blob(R"({"claudeAiOauth":null,"accessToken":"t2"})");
  ASSERT_TRUE(bare_after_null);
  EXPECT_EQ(bare_after_null->access_token, "t2");
  EXPECT_FALSE(bare_after_null->expires_at);
  // The wrapper here is an object but has no accessToken, so it does not count as a payload and
  // the outer token is taken. Its expiresAt is not mixed into the result.
  auto bare_after_bad =
      auth_proxy::parse_credentials_blob(R"({"claudeAiOauth":{"expiresAt":1},"accessToken":"t3"})");
  ASSERT_TRUE(bare_after_bad);
  EXPECT_EQ(bare_after_bad->access_token, "t3");
  // When both readings fail the caller gets one message about the two accepted shapes instead of
  // either parse error.
  EXPECT_EQ(outcome(auth_proxy::parse_credentials_blob(R"({"claudeAiOauth":{}})")),
            "credentials blob is neither {claudeAiOauth: {...}} nor a bare OAuth payload");
}

TEST(SettingsFiles, WrittenIndentedAndAtomically) {
  test::TempDir dir;
  // The directory `sub` does not exist yet, so the write has to create it.
  const auto path = dir / "sub" / "quotas.json";
  cmds::quota::QuotaConfig q;
  q.default_daily_tokens = 1000;
  // The callers go in as B, then A, and come out as A, then B: the file is ordered by key, which
  // keeps its text independent of insertion order.
  q.callers["12D3KooWB"] = {5};
  q.callers["12D3KooWA"] = {7};
  ASSERT_TRUE(codec::write_json_file(path, q));
  EXPECT_EQ(*read_file(path),
            "{\n  \"defaultDailyTokens\": 1000,\n  \"callers\": {\n    \"12D3KooWA\": {\n"
            "      \"dailyTokens\": 7\n    },\n    \"12D3KooWB\": {\n      \"dailyTokens\": 5\n"
            "    }\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "quotas.json.tmp"));
  auto back = codec::read_json_file<cmds::quota::QuotaConfig>(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, q);

  // A write that cannot finish leaves the old file whole.
  std::filesystem::create_directories(dir / "sub" / "quotas.json.tmp" / "busy");
  // A directory that is not empty now occupies the temporary file's name, so the new text cannot
  // be staged there. The changed limit of 1 must therefore never reach quotas.json.
  q.default_daily_tokens = 1;
  auto failed = codec::write_json_file(path, q);
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the system's own reason after it is left open.
  EXPECT_EQ(failed.error().message().rfind("write " + path.string() + ": ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(codec::read_json_file<cmds::quota::QuotaConfig>(path)->default_daily_tokens, 1000u);
}

TEST(SettingsFiles, FailuresNameTheFileAndKeepIt) {
  test::TempDir dir;
  const auto path = dir / "taps.json";
  struct Case {
    const char* text;
    const char* error;
  };
  // The first text breaks off inside a key at byte 25. An empty file gives column 0 because
  // nothing was read. The hex escape ends before the g, which is not a hex digit, so the second
  // text starts with the single byte 0x01.
  for (Case c : {
           Case{R"({"taps":[{"name":"a","sou)", "EOF while parsing a string at line 1 column 25"},
           Case{"\x01garbage", "expected value at line 1 column 1"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{R"({"taps":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
       }) {
    put(path, c.text);
    auto r = codec::read_json_file<cmds::tap::TapRegistry>(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "parse " + path.string() + ": " + c.error);
    EXPECT_EQ(r.error().code(), Errc::invalid_data);
    // Reading never repairs or removes a damaged file, so its owner can still rescue the content.
    EXPECT_EQ(*read_file(path), c.text);
  }
  // An absent file has its own code, which lets a caller tell "nothing saved yet" from
  // invalid_data.
  auto missing = codec::read_json_file<cmds::tap::TapRegistry>(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Errc::not_found);
  EXPECT_EQ(missing.error().message().rfind("read " + (dir / "none.json").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace zelk::cli
