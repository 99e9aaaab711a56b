// Capability registration, search and the chat round table against real daemons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "embed_server/server.h"
#include "http/server_fixture.h"

namespace zelk::daemon_test {
namespace {

using nlohmann::json;

// POST with JSON; the status code is the last line of the output.
std::pair<int, std::string> post(const Daemon& d, const std::string& path, const json& body,
                                 bool admin = true) {
  std::vector<std::string> args = {"-s",
                                   "-w",
                                   "\n%{http_code}",
                                   "-X",
                                   "POST",
                                   d.url(path),
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   body.dump()};
  if (admin) {
    args.push_back("-H");
    args.push_back("X-Zelk-Admin-Token: " + admin_token(d));
  }
  const std::string out = curl(args).out;
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

std::pair<int, std::string> get(const Daemon& d, const std::string& path) {
  const std::string out = curl({"-s", "-w", "\n%{http_code}", d.url(path)}).out;
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

// The local embedding service of the test, on its own port.
struct EmbedService {
  std::shared_ptr<embed_server::EmbedServerState> state = [] {
    auto s = std::make_shared<embed_server::EmbedServerState>();
    s->model_version = "trigram-test";
    return s;
  }();
  http::test::TestServer server{embed_server::router(state)};
  std::string env() const { return "ZELK_EMBED_URL=" + server.url(""); }
};

TEST(DiscoveryRoutes, RegisterFindAndRefusals) {
  EmbedService embed;
  Daemon d({}, {embed.env(), "ZELK_INDEXER_CAP=none"});
  // The cap's AGENTS.md is indexed after the registration (here without a model).
  const auto agents_md = d.state_dir() / "agents" / "pdf-tool" / "AGENTS.md";
  std::filesystem::create_directories(agents_md.parent_path());
  { std::ofstream(agents_md) << "# AGENTS.md\n\n## Summary\n\nConverts PDF files.\n"; }
  auto [status, body] = post(d, "/capabilities/register",
                             {{"id", "pdf-tool"},
                              {"cmd", "cat"},
                              {"mode", "stdin-json"},
                              {"trustCaller", true},
                              {"sandboxLevel", "L0"},
                              {"shortDescription", "convert pdf documents to plain text"},
                              {"envPassthrough", {"X"}},
                              {"requiresApproval", false}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, R"({"id":"pdf-tool","ok":true})");
  const json entries = json::parse(slurp(d.state_dir() / "caps.json"));
  const std::string saved = entries.dump();
  EXPECT_NE(saved.find("\"pdf-tool\""), std::string::npos);
  EXPECT_EQ(saved.find("envPassthrough"), std::string::npos);

  struct Bad {
    json body;
    int status;
    std::string text;
  } bad[] = {
      {{{"id", "x"}, {"cmd", "cat"}, {"mode", "STDIN-JSON"}}, 400, "unknown mode STDIN-JSON"},
      {{{"id", "x"}, {"cmd", "cat"}, {"output", "json"}}, 400, "unknown output json"},
      {{{"id", "x"}, {"cmd", "cat"}, {"sandboxLevel", "abc"}},
       400,
       "unknown sandboxLevel ABC; expected L0/L1/L2/L3"},
      {{{"id", "x"}, {"cmd", "cat"}, {"requires", std::vector<std::string>(33, "r")}},
       400,
       "requires has 33 entries; max 32 allowed"},
      {{{"id", "x"}, {"cmd", "cat"}, {"requires", {std::string(300, 'r')}}},
       400,
       "requires[0] is 300 chars; max 256 allowed"},
      {{{"id", "x"}}, 400, "cmd 不能空"},
  };
  for (const auto& b : bad) {
    auto [s, t] = post(d, "/capabilities/register", b.body);
    EXPECT_EQ(s, b.status) << b.body.dump();
    EXPECT_EQ(t, b.text);
  }
  EXPECT_EQ(post(d, "/capabilities/register", {{"id", "x"}, {"cmd", "cat"}}, false).first, 403);

  const std::string sum =
      test::run_process("/usr/bin/sha256sum", {agents_md.string()}).out.substr(0, 64);
  std::string found;
  int fs = 0;
  for (int i = 0; i < 50; ++i) {
    std::tie(fs, found) = get(d, "/find?query=convert%20pdf%20documents&session=s1");
    if (found.find("sourceSha256") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(fs, 200) << found;
  const json f = json::parse(found);
  EXPECT_EQ(f["k"], 5);
  EXPECT_EQ(f["source"], "decentralized");
  ASSERT_FALSE(f["results"].empty()) << found;
  EXPECT_EQ(f["results"][0]["capability"]["id"], "pdf-tool");
  EXPECT_EQ(f["results"][0]["peerId"], d.peer_id());
  const json tags = f["results"][0]["capability"]["derivedTags"];
  EXPECT_EQ(tags["sourceSha256"], sum) << found;
  EXPECT_EQ(tags["extractor"], "noop");
  EXPECT_EQ(get(d, "/find?query=a&k=0").second.find("\"results\":[]") != std::string::npos, true);
  auto [missing_status, missing] = get(d, "/find?k=3");
  EXPECT_EQ(missing_status, 400);
  EXPECT_TRUE(missing.starts_with("Failed to deserialize query string")) << missing;
  EXPECT_EQ(get(d, "/find?query=a&query=b").first, 400);

  auto [ds, dht] = get(d, "/dht/get?key=zelk:cap:none");
  EXPECT_EQ(ds, 200) << dht;
  EXPECT_EQ(json::parse(dht), json({{"found", false}, {"key", "zelk:cap:none"}}));

  auto [cs, chat] =
      post(d, "/chat/invoke", {{"participants", json::array()}, {"input", "hi"}}, false);
  EXPECT_EQ(cs, 400);
  EXPECT_EQ(chat, "participants[] empty");
  auto [zs, zero] =
      post(d, "/chat/invoke",
           {{"participants", json::array({json{{"capId", "c"}}})}, {"input", "hi"}, {"rounds", 0}},
           false);
  EXPECT_EQ(zs, 400);
  EXPECT_EQ(zero, "rounds must be >= 1");
  auto [ss, self] =
      post(d, "/chat/invoke",
           {{"participants", json::array({json{{"capId", "c"}}})}, {"input", "hi"}}, false);
  ASSERT_EQ(ss, 200) << self;
  const json reply = json::parse(self)["replies"][0];
  EXPECT_EQ(reply["peerId"], "self");
  EXPECT_EQ(reply["error"], "缺 peer (multiaddr) 或 peerId");
  EXPECT_TRUE(reply.contains("latencyMs"));
}

TEST(DiscoveryRoutes, ChatInvokeOverTwoDaemonsWithASlowCap) {
  Daemon b;
  for (auto [id, cmd] :
       {std::pair<const char*, const char*>{"fast", "sed s/^/heard:/"}, {"slow", "sleep 30"}}) {
    auto [s, t] = post(b, "/capabilities/register",
                       {{"id", id},
                        {"cmd", cmd},
                        {"mode", "stdin-json"},
                        {"trustCaller", true},
                        {"sandboxLevel", "L0"},
                        {"shortDescription", id}});
    ASSERT_EQ(s, 200) << t;
  }
  Daemon a({"--bootstrap", b.dial_addr()});
  const json participants = {{{"peerId", b.peer_id()}, {"peer", b.dial_addr()}, {"capId", "fast"}},
                             {{"peerId", b.peer_id()}, {"peer", b.dial_addr()}, {"capId", "slow"}}};
  auto [s, t] = post(a, "/chat/invoke",
                     {{"participants", participants},
                      {"input", {{"prompt", "hello"}}},
                      {"rounds", 2},
                      {"timeoutSecs", 3}},
                     false);
  ASSERT_EQ(s, 200) << t;
  const json r = json::parse(t);
  if (t.find("Failed to connect to bus") != std::string::npos)
    GTEST_SKIP() << "bridged caps cannot run here: the sandbox engine needs a user service bus";
  EXPECT_EQ(r["rounds"], 2);
  ASSERT_EQ(r["replies"].size(), 4u) << t;
  EXPECT_EQ(r["replies"][0]["capId"], "fast");
  EXPECT_FALSE(r["replies"][0].contains("error")) << t;
  EXPECT_NE(r["replies"][0]["text"].get<std::string>().find("hello"), std::string::npos) << t;
  EXPECT_EQ(r["replies"][1]["error"], "timeout after 3s");
  EXPECT_EQ(r["replies"][1]["text"], "");
  EXPECT_GE(r["replies"][1]["latencyMs"].get<std::uint64_t>(), 3000u);
  EXPECT_EQ(r["replies"][2]["round"], 2);
  // Round 2 saw the replies of round 1.
  EXPECT_NE(r["replies"][2]["text"].get<std::string>().find("prior_replies"), std::string::npos)
      << t;
  EXPECT_NE(r["replies"][2]["text"].get<std::string>().find("timeout after 3s"), std::string::npos);
}

}  // namespace
}  // namespace zelk::daemon_test
