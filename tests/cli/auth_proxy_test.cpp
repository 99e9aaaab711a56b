// The credential proxy: token counting, the usage tally and its limits, credential sources,
// provider lists and discovery; and whole proxies of the pool between the official npm
// clients (run as children that know only the proxy's address and token) and a fake provider
// on loopback (python3, plain HTTP and HTTPS with a CA made by openssl here).
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/admin_clients.h"
#include "cli/auth_proxy/credentials.h"
#include "cli/auth_proxy/providers.h"
#include "cli/auth_proxy/server.h"
#include "cli/auth_proxy/state.h"
#include "cli/auth_proxy_pool.h"
#include "cli/daemon_support.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {

const std::filesystem::path kAdminClients =
    std::filesystem::path(__FILE__).parent_path() / "admin_js";

namespace {

namespace fs = std::filesystem;
namespace ap = cli::auth_proxy;
namespace pool = cli::auth_proxy_pool;
using ap::WireFormat;
using nlohmann::json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// ---- token counting -------------------------------------------------------------------------

TEST(AuthProxyTokens, CountsEveryDialect) {
  struct Case {
    const char* name;
    WireFormat format;
    const char* content_type;
    std::string body;
    ap::server::TokenCounts want;
  };
  const std::string anthropic_stream =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":10,\"output_tokens\":1}}}\r\n\r\n"
      "data: {\"type\":\"content_block_delta\",\"usage\":{\"output_tokens\":99}}\n\n"
      "data: not json\n\n"
      "data:   {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":25}}  \n\n";
  const std::string openai_stream =
      "data: {\"usage\":null}\n\ndata: {\"usage\":null}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\ndata: [DONE]\n\n";
  const std::string responses_stream =
      "data: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":30,"
      "\"output_tokens\":5}}}\n\n"
      "data: {\"response\":{\"usage\":{\"input_tokens\":2,\"output_tokens\":1}}}\n\n";
  const Case cases[] = {
      {"anthropic stream", WireFormat::anthropic, "text/event-stream", anthropic_stream, {10, 26}},
      {"anthropic json",
       WireFormat::anthropic,
       "application/json",
       R"({"usage":{"input_tokens":4,"output_tokens":6}})",
       {4, 6}},
      {"openai stream",
       WireFormat::openai,
       "text/event-stream; charset=utf-8",
       openai_stream,
       {12, 7}},
      {"openai json",
       WireFormat::openai,
       "application/json",
       R"({"usage":{"prompt_tokens":5,"completion_tokens":3}})",
       {5, 3}},
      {"responses stream", WireFormat::openai, "text/event-stream", responses_stream, {30, 5}},
      {"responses json",
       WireFormat::openai,
       "application/json",
       R"({"usage":{"input_tokens":8,"output_tokens":2}})",
       {8, 2}},
      {"no usage", WireFormat::openai, "application/json", R"({"id":1})", {0, 0}},
      {"negative and fractional",
       WireFormat::anthropic,
       "application/json",
       R"({"usage":{"input_tokens":-3,"output_tokens":1.5}})",
       {0, 0}},
      {"not utf-8",
       WireFormat::anthropic,
       "application/json",
       std::string("{\"usage\":{\"input_tokens\":3}}\xff"),
       {0, 0}},
      {"content type case matters", WireFormat::openai, "Text/Event-Stream", openai_stream, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ap::server::count_tokens(c.format, c.content_type, c.body), c.want) << c.name;
}

// ---- usage tally ----------------------------------------------------------------------------

TEST(AuthProxyUsage, LimitsWindowsAndUtcRollover) {
  test::TempDir dir;
  std::int64_t now = 1'765'670'400'000;  // 2025-12-14T00:00:00Z
  auto clock = [&] { return now; };
  ap::state::UsageLimits limits;
  limits.requests_per_min = 2;
  limits.requests_per_hour = 2;
  limits.tokens_per_day = 1000;
  ap::AuthProxyUsage loaded;
  loaded.tokens = {"2025-12-13", "2025-12", 500, 500, 40, 2};  // yesterday's day counters
  ap::state::UsageState usage(dir / "auth-proxy" / "usage-x.json", limits, loaded, clock);

  EXPECT_EQ(usage.check(), std::nullopt);
  auto first = usage.tally(900, 0);
  EXPECT_EQ(first.usage.tokens.day_start, "2025-12-14");
  EXPECT_EQ(first.usage.tokens.input_day, 900u);    // the old day was dropped
  EXPECT_EQ(first.usage.tokens.input_month, 940u);  // the month goes on
  now += 1000;
  (void)usage.tally(0, 100);
  // Both the minute and the hour limits are reached: the minute one is named.
  EXPECT_EQ(usage.check(), "requests/min 2/2");
  now += 60'000;
  EXPECT_EQ(usage.check(), "requests/hour 2/2");

  ap::state::UsageLimits tokens_only;
  tokens_only.tokens_per_day = 1000;
  ap::state::UsageState by_tokens(dir / "t.json", tokens_only, usage.snapshot(), clock);
  EXPECT_EQ(by_tokens.check(), "tokens/day 1000/1000");

  // A snapshot is written as the file format, and an older one never overwrites a newer one.
  auto later = usage.tally(1, 1);
  auto earlier = first;
  usage.persist(later);
  usage.persist(earlier);
  auto text = slurp(dir / "auth-proxy" / "usage-x.json");
  auto back = codec::from_json<ap::AuthProxyUsage>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, later.usage);
  EXPECT_EQ(text.substr(0, 16), "{\n  \"requests\": ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(dir / "auth-proxy" / "usage-x.json.tmp"));

  // The next UTC day, the day counters restart and the 24-hour window empties.
  now += 86'400'000;
  auto next_day = usage.snapshot();
  EXPECT_EQ(next_day.tokens.day_start, "2025-12-15");
  EXPECT_EQ(next_day.tokens.input_day, 0u);
  EXPECT_TRUE(next_day.requests.empty());
}

TEST(AuthProxyUsage, ConcurrentRequestsKeepTheFileWhole) {
  test::TempDir dir;
  auto file = dir / "usage-c.json";
  ap::state::UsageState usage(file, {}, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) usage.persist(usage.tally(1, 2));
    });
  for (auto& t : threads) t.join();
  auto back = codec::from_json<ap::AuthProxyUsage>(slurp(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->requests.size(), 400u);
  EXPECT_EQ(back->tokens.output_day, 800u);
}

// ---- credential sources, providers, discovery ------------------------------------------------

std::string jwt_with_payload(const std::string& payload) {
  return "h." + base64url_encode(as_bytes(payload)) + ".s";
}

TEST(AuthProxyCredentials, SourcesReadTheirFiles) {
  test::TempDir dir;
  write(dir / "key.json", R"({"accessToken":"k1"})");
  write(dir / "claude.json", R"({"claudeAiOauth":{"accessToken":"c1","expiresAt":1700000000000}})");
  write(dir / "frac.json", R"({"accessToken":"x","expiresAt":1.5})");
  auto key = ap::FileCredentialSource(dir / "key.json").fetch();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->token, "k1");
  EXPECT_EQ(key->expires_at, std::nullopt);
  auto claude = ap::FileCredentialSource(dir / "claude.json").fetch();
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->expires_at, 1700000000000);
  auto frac = ap::FileCredentialSource(dir / "frac.json").fetch();
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().message(),
            "credentials blob is neither {claudeAiOauth: {...}} nor a bare OAuth payload");
  auto missing = ap::FileCredentialSource(dir / "none.json").fetch();
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message().rfind("read credentials file " + (dir / "none.json").string(), 0),
      0u);

  write(dir / "codex.json",
        json{{"tokens", {{"access_token", jwt_with_payload(R"({"exp":1800000000})")}}}}.dump());
  auto codex = ap::CodexOAuthFileSource(dir / "codex.json").fetch();
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->expires_at, 1800000000000);
  EXPECT_EQ(ap::jwt_expiry_ms(jwt_with_payload(R"({"exp":9223372036854775807})")),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ap::jwt_expiry_ms("no-dots"), std::nullopt);
  EXPECT_EQ(ap::jwt_expiry_ms("a." + base64url_encode(as_bytes(std::string("{\"exp\":1}"))) + "="),
            std::nullopt);
  write(dir / "codex-num.json", R"({"tokens":{"access_token":5}})");
  auto num = ap::CodexOAuthFileSource(dir / "codex-num.json").fetch();
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().message(),
            "tokens.access_token missing in " + (dir / "codex-num.json").string());
}

TEST(AuthProxyProviders, MergeLookupAndDiscovery) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv a("ANTHROPIC_API_KEY", "env-key");
  test::ScopedEnv m("MOONSHOT_API_KEY", "   ");
  test::ScopedEnv k("KIMI_API_KEY", "kimi-key");
  std::vector<std::string> ids;
  for (const auto& s : ap::provider_specs()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "openai", "codex", "deepseek", "kimi",
                                           "glm", "doubao", "openrouter"}));
  write(home / ".zelk" / "providers.json",
        R"([{"id":"openai","display":"Mine","upstream":"http://127.0.0.1:9","wire_format":"openai",
             "key_filename":"openai-key.json","source":"builtin"},
            {"id":"Upper","display":"U","upstream":"http://x","wire_format":"anthropic",
             "key_filename":"u.json"}])");
  auto merged = ap::provider_specs();
  ASSERT_EQ(merged.size(), 9u);
  EXPECT_EQ(merged[0].display, "Mine");
  EXPECT_EQ(merged[0].source, ap::ProviderSource::user);
  EXPECT_EQ(merged[2].id, "anthropic");
  EXPECT_EQ(ap::find_provider_spec("  OpenAI ")->display, "Mine");
  EXPECT_FALSE(ap::find_provider_spec("Upper"));
  write(home / ".zelk" / "providers.json", R"([{"id":"x","display":"X","upstream":"http://x",
             "key_filename":"x.json"}])");  // no wire_format: the whole file is ignored
  EXPECT_EQ(ap::provider_specs().size(), 8u);

  auto anthropic = *ap::find_provider_spec("anthropic");
  EXPECT_EQ(pool::discover_credential_source(anthropic)->kind(), "static");
  write(home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"c"}})");
  EXPECT_EQ(pool::discover_credential_source(anthropic)->fetch()->token, "c");
  write(home / ".zelk" / "auth-proxy" / "anthropic-key.json", R"({"accessToken":"file"})");
  EXPECT_EQ(pool::discover_credential_source(anthropic)->fetch()->token, "file");
  EXPECT_EQ(pool::discover_credential_source(*ap::find_provider_spec("kimi"))->fetch()->token,
            "kimi-key");
  // No credential at all: a source that fails, never a made-up key.
  auto codex = pool::discover_credential_source(*ap::find_provider_spec("codex"));
  EXPECT_EQ(codex->kind(), "missing");
  EXPECT_FALSE(codex->fetch());

  EXPECT_EQ(pool::path_allowlist(*ap::find_provider_spec("codex")),
            std::vector<std::string>{"/responses"});
  EXPECT_EQ(pool::path_allowlist(anthropic),
            (std::vector<std::string>{"/v1/messages", "/v1/messages/count_tokens"}));
}

// ---- whole proxies against a fake provider ---------------------------------------------------

class AuthProxyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_.emplace("HOME", home_.path().string());
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    write(home_ / "accepted", "owner-key-1");
  }
  void TearDown() override {
    pool_->shutdown_all();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void declare(const std::string& id, const std::string& upstream, const std::string& format) {
    providers_.push_back({{"id", id},
                          {"display", id},
                          {"upstream", upstream},
                          {"wire_format", format},
                          {"key_filename", id + "-key.json"}});
    write(home_ / ".zelk" / "providers.json", providers_.dump());
  }
  void set_owner_key(const std::string& id, const std::string& key) {
    write(home_ / ".zelk" / "auth-proxy" / (id + "-key.json"), json{{"accessToken", key}}.dump());
  }
  pool::AuthProxyHandle ensure(const std::string& id) {
    auto h = pool_->ensure_on(io_.get_executor(), id, std::nullopt);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return *h;
  }
  // Runs an official client as a child that knows only the proxy's address and token.
  json run_client(const fs::path& clients, const pool::AuthProxyHandle& h, const std::string& sdk,
                  const std::string& mode, std::optional<std::string> key = std::nullopt,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + home_.path().string()};
    if (sdk == "openai") {
      env.push_back("OPENAI_BASE_URL=" + h.base_url + "/v1");
      env.push_back("OPENAI_API_KEY=" + key.value_or(h.token));
    } else {
      env.push_back("ANTHROPIC_BASE_URL=" + h.base_url);
      env.push_back("ANTHROPIC_API_KEY=" + key.value_or(h.token));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    auto out =
        test::run_process("/usr/bin/timeout",
                          {"60", "node", (clients / "proxy_client.mjs").string(), sdk, mode}, env);
    auto v = json::parse(out.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << out.out << out.err;
    return v;
  }
  json usage_file(const std::string& id) {
    return json::parse(slurp(home_ / ".zelk" / "auth-proxy" / ("usage-" + id + ".json")));
  }

  test::TempDir home_;
  std::optional<test::ScopedEnv> home_env_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<pool::AuthProxyPool> pool_ = std::make_shared<pool::AuthProxyPool>();
  json providers_ = json::array();
};

TEST_F(AuthProxyLive, OfficialClientsReachTheProviderOnlyThroughTheProxy) {
  const auto clients = admin_client_dir();
  if (!fs::exists(clients / "node_modules" / "openai"))
    GTEST_SKIP() << "npm could not install the clients";
  FakeProvider fake(home_.path(), "fake-plain", home_ / "accepted");
  declare("fakeai", "http://127.0.0.1:" + std::to_string(fake.port), "openai");
  declare("fakeanth", "http://127.0.0.1:" + std::to_string(fake.port), "anthropic");
  set_owner_key("fakeai", "owner-key-1");
  set_owner_key("fakeanth", "owner-key-1");
  auto oa = ensure("fakeai");
  auto an = ensure("fakeanth");
  EXPECT_NE(oa.base_url, an.base_url);
  EXPECT_NE(oa.token, an.token);
  EXPECT_EQ(oa.token.size(), 64u);

  for (const auto& [sdk, h] : {std::pair{"openai", oa}, std::pair{"anthropic", an}})
    for (const char* mode : {"plain", "stream"}) {
      auto r = run_client(clients, h, sdk, mode);
      EXPECT_EQ(r["ok"], true) << sdk << " " << mode << ": " << r.dump();
      EXPECT_EQ(r["text"], "hello from fake") << sdk << " " << mode;
      // The child never holds the owner's key.
      EXPECT_EQ(r["env"].dump().find("owner-key"), std::string::npos);
    }
  // Upstream saw only the owner's key, never the proxy's token.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r["authorization"], "Bearer owner-key-1") << r.dump();
    EXPECT_TRUE(r["x-api-key"].is_null()) << r.dump();
    EXPECT_TRUE(r["accept-encoding"].is_null()) << r.dump();  // replies stay countable
  }
  // Streamed and plain usage counted in the usage files.
  auto oa_usage = usage_file("fakeai");
  EXPECT_EQ(oa_usage["requests"].size(), 2u);
  EXPECT_EQ(oa_usage["tokens"]["inputDay"], 5 + 12);
  EXPECT_EQ(oa_usage["tokens"]["outputDay"], 3 + 7);
  auto an_usage = usage_file("fakeanth");
  EXPECT_EQ(an_usage["tokens"]["inputDay"], 4 + 10);
  EXPECT_EQ(an_usage["tokens"]["outputDay"], 6 + 26);

  // A wrong secret, and a path outside the allow-list, are refused before any upstream call.
  auto wrong = run_client(clients, oa, "openai", "plain", "not-the-token");
  EXPECT_EQ(wrong["status"], 403) << wrong.dump();
  auto path = curl({"-s", "-w", "\n%{http_code}", "-H", "authorization: Bearer " + oa.token, "-d",
                    "{}", "-H", "content-type: application/json", oa.base_url + "/v1/embeddings"});
  EXPECT_EQ(
      path.out,
      R"({"error":{"message":"path not in proxy allowlist","type":"forbidden"},"type":"error"})"
      "\n403");
  auto trailing = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        "x-api-key: " + an.token, "-d", "{}", an.base_url + "/v1/messages/"});
  EXPECT_EQ(trailing.out, "403");
  EXPECT_EQ(fake.requests().size(), 4u);

  // The key is rotated upstream: the next request gets the 401, the owner writes the new key
  // file, and the request after that uses it (within the credential's reuse period).
  write(home_ / "accepted", "owner-key-2");
  auto rejected = run_client(clients, oa, "openai", "plain");
  EXPECT_EQ(rejected["status"], 401) << rejected.dump();
  set_owner_key("fakeai", "owner-key-2");
  auto rotated = run_client(clients, oa, "openai", "plain");
  EXPECT_EQ(rotated["ok"], true) << rotated.dump();
  EXPECT_EQ(fake.requests().back()["authorization"], "Bearer owner-key-2");
}

TEST_F(AuthProxyLive, HttpsUpstreamWithTheTestsOwnAuthority) {
  const auto clients = admin_client_dir();
  if (!fs::exists(clients / "node_modules" / "@anthropic-ai"))
    GTEST_SKIP() << "npm could not install the clients";
  const auto d = home_.path();
  const std::string script =
      "set -e; cd \"$0\";"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "  -subj /CN=zelk-test-ca 2>/dev/null;"
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      "  2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf;"
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
      "  -days 2 -extfile ext.cnf 2>/dev/null";
  auto made = test::run_process("/bin/sh", {"-c", script, d.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "openssl could not make a CA: " << made.err;
  test::ScopedEnv ca("SSL_CERT_FILE", (d / "ca.pem").string());
  FakeProvider fake(d, "fake-tls", home_ / "accepted", std::pair{d / "srv.pem", d / "srv.key"});
  declare("tlsanth", "https://127.0.0.1:" + std::to_string(fake.port), "anthropic");
  set_owner_key("tlsanth", "owner-key-1");
  auto h = ensure("tlsanth");
  auto r = run_client(clients, h, "anthropic", "stream");
  EXPECT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["authorization"], "Bearer owner-key-1");
  EXPECT_EQ(usage_file("tlsanth")["tokens"]["outputDay"], 26);
}

TEST_F(AuthProxyLive, NoCredentialMeansNoUpstreamCall) {
  FakeProvider fake(home_.path(), "fake-nocred", home_ / "accepted");
  declare("nocred", "http://127.0.0.1:" + std::to_string(fake.port), "openai");
  auto h = ensure("nocred");
  auto health = curl({"-s", h.base_url + "/_health"});
  auto v = json::parse(health.out);
  EXPECT_EQ(v["token"]["valid"], false) << health.out;
  EXPECT_EQ(v["tokenSource"], "missing");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["limits"]["requestsPerMin"], 4294967295u);
  auto call = curl({"-s", "-w", "\n%{http_code}", "-H", "authorization: Bearer " + h.token,
                    h.base_url + "/v1/models"});
  EXPECT_NE(call.out.find("\"type\":\"auth_source_error\""), std::string::npos) << call.out;
  EXPECT_EQ(call.out.substr(call.out.size() - 3), "500");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AuthProxyLive, OneProxyPerProviderAndEndedProxiesLeaveThePool) {
  declare("solo", "http://127.0.0.1:9", "openai");
  std::vector<std::string> urls(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { urls[i] = ensure(i % 2 ? "SOLO " : "solo").base_url; });
  for (auto& t : threads) t.join();
  for (const auto& u : urls) EXPECT_EQ(u, urls[0]);
  EXPECT_EQ(pool_->entries().size(), 1u);

  auto unknown = pool_->ensure_on(io_.get_executor(), "Nope", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("unknown provider `Nope` (known: solo, anthropic, ", 0),
            0u);

  pool_->shutdown_all();
  ASSERT_TRUE(wait_until([&] { return pool_->entries().empty(); }, 5s));
  auto again = ensure("solo");
  EXPECT_NE(again.base_url, urls[0]);
  auto health = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", again.base_url + "/_health"});
  EXPECT_EQ(health.out, "200");
}

TEST_F(AuthProxyLive, CheckoutHandsOutSessionTokens) {
  declare("sess", "http://127.0.0.1:9", "openai");
  pool::set_proxy_admin_bearer("bearer-of-the-daemon");
  protocol::SessionStrategy mediated{protocol::ProxyMediated{}};
  auto h = pool_->ensure_on(io_.get_executor(), "sess", mediated);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->checkout);
  EXPECT_EQ(h->checkout->checkout_endpoint, h->base_url + "/sessions/checkout");
  const std::string bearer = h->checkout->admin_bearer;
  auto checkout = [&](const std::string& auth, const std::string& body) {
    return curl({"-s", "-w", "\n%{http_code}", "-H", "authorization: " + auth, "-H",
                 "content-type: application/json", "-d", body, h->checkout->checkout_endpoint});
  };
  auto good = checkout("Bearer " + bearer, R"({"peerId":"p","sessionId":"s"})");
  auto token = json::parse(good.out.substr(0, good.out.rfind('\n')))["token"].get<std::string>();
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.rfind("zelk-pm-", 0), 0u);
  auto lower = checkout("bearer " + bearer, R"({"peerId":"p","sessionId":"s"})");
  EXPECT_NE(lower.out.find("invalid admin bearer"), std::string::npos) << lower.out;
  auto empty = checkout("Bearer " + bearer, R"({"peerId":"p","sessionId":""})");
  EXPECT_NE(empty.out.find("peerId and sessionId required"), std::string::npos);
  EXPECT_EQ(empty.out.substr(empty.out.size() - 3), "400");
  // The session token is accepted in place of the proxy secret (no credential: 500, not 403).
  auto used = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                    "authorization: Bearer " + token, h->base_url + "/v1/models"});
  EXPECT_EQ(used.out, "500");
}

}  // namespace
}  // namespace zelk::daemon_test
