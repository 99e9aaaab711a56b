// Registering caps through the local API of a real daemon, driven with curl and jq: workflow
// caps and caps behind the credential proxy register, answer calls and come back after a
// restart through caps.json; the session strategy switch rebuilds a registered cap; a reload
// of caps.json announces what it added and removed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "adapter_bridge/fake_upstream.h"
#include "cli/daemon_support.h"
#include "support/scoped_env.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string token_of(const fs::path& state_dir) {
  std::string t = slurp(state_dir / ".admin-token");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// Runs a shell script with U (the API's base URL), T (the admin token) and S (the state
// directory) set; its standard output without the last line end.
std::string sh(const Daemon& d, const std::string& script) {
  auto out = test::run_process("/bin/sh", {"-c", script},
                               {"U=http://127.0.0.1:" + std::to_string(d.api_port()),
                                "T=" + token_of(d.state_dir()), "S=" + d.state_dir().string()});
  EXPECT_EQ(out.exit_code, 0) << script << "\n" << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

// An admin request with a JSON body: the body, a blank, the status.
std::string admin(const Daemon& d, const std::string& method, const std::string& path,
                  const json& body) {
  return sh(d, "curl -s -w ' %{http_code}' -X " + method +
                   " -H \"X-Zelk-Admin-Token: $T\" -H 'Content-Type: application/json' "
                   "--data-binary @- \"$U" +
                   path + "\" <<'EOF'\n" + body.dump() + "\nEOF");
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

class CapsRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    // A provider whose credential proxy starts without reaching anything: its upstream is a
    // closed loopback port, its key a file of the state directory.
    write(state() / "providers.json",
          R"([{"id":"okp","display":"O","upstream":"http://127.0.0.1:9","wire_format":"openai",
               "key_filename":"okp-key.json"}])");
    write(state() / "auth-proxy" / "okp-key.json", R"({"accessToken":"owner"})");
  }
  fs::path state() const { return home_.path() / ".zelk"; }

  test::TempDir home_;
  test::TempDir caller_dir_;
  test::ScopedEnv caller_home_{"HOME", caller_dir_.path().string()};
  test::ScopedEnv caller_embed_{"ZELK_EMBED_URL", std::string("http://127.0.0.1:9")};
};

// Words of this test run alone: the workflow's node finds its cap by them, whatever other
// daemons on this host offer.
const std::string kParrotWords = "parrot zq" + std::to_string(::getpid()) + " repeats";

const json kWorkflowCap = {{"id", "wf-say"},
                           {"shortDescription", "says a topic"},
                           {"mode", "NOT-LOOKED-AT"},
                           {"workflowDef",
                            {{"name", "say"},
                             {"nodes",
                              {{{"id", "only"},
                                {"role", kParrotWords},
                                {"min_similarity", 0.9},
                                {"input", "say {{input.topic}}"}}}}}}};

// The cap the workflow's node calls: a script cap that repeats its input.
void register_parrot(const Daemon& d) {
  const json parrot = {{"id", "parrot"}, {"cmd", "cat"}, {"shortDescription", kParrotWords}};
  ASSERT_EQ(admin(d, "POST", "/capabilities/register", parrot), R"({"id":"parrot","ok":true} 200)");
}

// Calls both caps from another node: the workflow ran its node, the proxied cap answered; the
// daemon started the provider's credential proxy for it.
void expect_both_answer(Daemon& d) {
  CallerNode a(d.dial_addr());
  auto wf = a.call(d.peer_id(), "wf-say", json{{"topic", "tea"}});
  ASSERT_TRUE(wf) << wf.error().message() << d.child().err();
  EXPECT_EQ(wf->result["snapshot"]["status"], "completed") << wf->result;
  EXPECT_EQ(wf->result["snapshot"]["nodes"][0]["renderedInput"], "say tea");
  EXPECT_NE(wf->result["text"].dump().find("say tea"), std::string::npos) << wf->result;
  auto px = a.call(d.peer_id(), "px", json{{"prompt", "through the proxy"}});
  ASSERT_TRUE(px) << px.error().message() << d.child().err();
  EXPECT_NE(px->result.dump().find("through the proxy"), std::string::npos) << px->result;
  EXPECT_NE(d.child().err().find("✓ auth-proxy[okp] listening on http://127.0.0.1:"),
            std::string::npos)
      << d.child().err();
}

TEST_F(CapsRegister, WorkflowAndProxiedCapsRegisterAnswerAndSurviveARestart) {
  {
    Daemon d({"--no-sandbox"}, {}, home_.path());
    register_parrot(d);
    EXPECT_EQ(admin(d, "POST", "/capabilities/register", kWorkflowCap),
              R"({"id":"wf-say","kind":"workflow","ok":true} 200)");
    const json proxied = {
        {"id", "px"}, {"cmd", "cat"}, {"useAuthProxy", true}, {"provider", "okp"}};
    EXPECT_EQ(admin(d, "POST", "/capabilities/register", proxied), R"({"id":"px","ok":true} 200)");
    EXPECT_EQ(
        sh(d,
           R"(jq -c '[.[] | [.id, (.workflowDef | type), .useAuthProxy, .mode]]' "$S/caps.json")"),
        R"([["parrot","null",false,"stdin-text"],["wf-say","object",false,"NOT-LOOKED-AT"],)"
        R"(["px","null",true,"stdin-text"]])");
    EXPECT_EQ(
        sh(d,
           R"(curl -s "$U/capabilities" | jq -c '[.[] | select(.id=="wf-say" or .id=="px") | .state]')"),
        R"(["available","available"])");
    expect_both_answer(d);

    // A proxy that cannot start refuses the registration, and nothing is kept.
    const json broken = {
        {"id", "px-broken"}, {"cmd", "cat"}, {"useAuthProxy", true}, {"provider", "nosuch"}};
    const std::string refused = admin(d, "POST", "/capabilities/register", broken);
    EXPECT_TRUE(refused.starts_with("起 auth-proxy (provider=nosuch) 失败：")) << refused;
    EXPECT_TRUE(refused.ends_with(" 500")) << refused;
    const json bad_flow = {{"id", "wf-bad"}, {"workflowDef", {{"nodes", "none"}}}};
    EXPECT_TRUE(admin(d, "POST", "/capabilities/register", bad_flow)
                    .starts_with("workflowDef parse failed: "));
    EXPECT_EQ(sh(d, R"(jq -c '[.[].id]' "$S/caps.json")"), R"(["parrot","wf-say","px"])");
  }
  Daemon d({"--no-sandbox"}, {}, home_.path());
  expect_both_answer(d);
}

TEST_F(CapsRegister, StrategySwitchRebuildsTheStoredCap) {
  Daemon d({"--no-sandbox"}, {}, home_.path());
  const json cap = {{"id", "st-cap"},
                    {"cmd", "cat"},
                    {"accepts", {"text/plain"}},
                    {"experimentalEmits", {"progress"}},
                    {"trustedPeers", {"12D3KooWPeer"}},
                    {"provider", "okp"},
                    {"description", "cats its input"}};
  ASSERT_EQ(admin(d, "POST", "/capabilities/register", cap), R"({"id":"st-cap","ok":true} 200)");
  ASSERT_EQ(admin(d, "POST", "/capabilities/register", {{"id", "later"}, {"cmd", "cat"}}),
            R"({"id":"later","ok":true} 200)");
  ASSERT_TRUE(admin(d, "POST", "/capabilities/register", kWorkflowCap).ends_with(" 200"));
  const std::string before =
      sh(d, R"(jq -c '.[] | select(.id=="st-cap") | del(.sessionStrategy)' "$S/caps.json")");

  const json native = json::parse(
      R"({"kind":"native_cli","resume_argv":["--resume","{id}"],"new_argv":["--new"]})");
  EXPECT_EQ(admin(d, "PUT", "/capabilities/st-cap/strategy", native),
            R"({"id":"st-cap","ok":true,"strategy":{"kind":"native_cli",)"
            R"("new_argv":["--new"],"resume_argv":["--resume","{id}"]}} 200)");
  // Only the strategy changed, and the entry moved to the end.
  EXPECT_EQ(sh(d, R"(jq -c '[.[].id]' "$S/caps.json")"), R"(["later","wf-say","st-cap"])");
  EXPECT_EQ(sh(d, R"(jq -c '.[-1] | del(.sessionStrategy)' "$S/caps.json")"), before);
  EXPECT_EQ(sh(d, R"(jq -c '.[-1].sessionStrategy | [.kind, .new_argv[0]]' "$S/caps.json")"),
            R"(["native_cli","--new"])");

  // Switching to the proxy-mediated strategy starts the stored provider's proxy and keeps
  // useAuthProxy on after a switch back.
  const json mediated = {
      {"kind", "proxy_mediated"}, {"upstream_format", "open_ai_responses"}, {"token_env", "K"}};
  EXPECT_TRUE(admin(d, "PUT", "/capabilities/st-cap/strategy", mediated).ends_with(" 200"));
  EXPECT_EQ(admin(d, "PUT", "/capabilities/st-cap/strategy", {{"kind", "stateless"}}),
            R"({"id":"st-cap","ok":true,"strategy":{"kind":"stateless"}} 200)");
  EXPECT_EQ(sh(d, R"(jq -c '.[-1] | [.id, .useAuthProxy, .sessionStrategy.kind]' "$S/caps.json")"),
            R"(["st-cap",true,"stateless"])");
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities" | jq -r '.[] | select(.id=="st-cap") | .state')"),
            "available");

  // Refusals leave caps.json as it was.
  const std::string file = slurp(state() / "caps.json");
  write(state() / "caps.json",
        sh(d, R"(jq '. + [{"id":"weak","cmd":"cat","sandboxLevel":"l1"}]' "$S/caps.json")"));
  const std::string with_weak = slurp(state() / "caps.json");
  struct Case {
    std::string path;
    json body;
    std::string answer;
  } cases[] = {
      {"/capabilities/echo/strategy",
       {{"kind", "stateless"}},
       "echo is built-in; strategy not settable 400"},
      {"/capabilities/nope/strategy",
       {{"kind", "stateless"}},
       "no cap `nope` in ~/.zelk/caps.json 404"},
      {"/capabilities/weak/strategy", mediated,
       "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would expose host "
       "OAuth via filesystem 400"},
      {"/capabilities/wf-say/strategy",
       {{"kind", "stateless"}},
       "`wf-say` is a workflow cap; strategy not settable 400"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin(d, "PUT", c.path, c.body), c.answer) << c.path;
  EXPECT_EQ(slurp(state() / "caps.json"), with_weak);
  EXPECT_NE(with_weak, file);
  EXPECT_EQ(
      sh(d,
         R"(curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/json' -d '{"kind":"stateless"}' "$U/capabilities/st-cap/strategy")"),
      "403");
  EXPECT_EQ(
      sh(d,
         R"(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "X-Zelk-Admin-Token: $T" -H 'Content-Type: application/json' -d '{"kind":"sideways"}' "$U/capabilities/st-cap/strategy")"),
      "422");
}

// The approval gate of a cap is kept in caps.json: entry rewrites (a strategy switch), a
// restart and a reload of caps.json bring it back.
TEST_F(CapsRegister, ApprovalGateIsKeptAcrossRewritesAndARestart) {
  const std::string policy = R"(curl -s "$U/approvals/policy" | jq -c '.requiresApproval | sort')";
  {
    Daemon d({"--no-sandbox"}, {}, home_.path());
    ASSERT_EQ(admin(d, "POST", "/capabilities/register",
                    {{"id", "gated"}, {"cmd", "cat"}, {"requiresApproval", true}}),
              R"({"id":"gated","ok":true} 200)");
    ASSERT_EQ(admin(d, "POST", "/capabilities/register", {{"id", "open"}, {"cmd", "cat"}}),
              R"({"id":"open","ok":true} 200)");
    // Written only when set: an ungated entry has no such member.
    EXPECT_EQ(
        sh(d,
           R"(jq -c '[.[] | [.id, has("requiresApproval"), .requiresApproval]]' "$S/caps.json")"),
        R"([["gated",true,true],["open",false,null]])");
    EXPECT_EQ(sh(d, policy), R"(["gated"])");
    EXPECT_NE(d.child().err().find("ℹ cap `gated` 标了 requiresApproval=true"), std::string::npos);

    EXPECT_TRUE(
        admin(d, "PUT", "/capabilities/gated/strategy", {{"kind", "stateless"}}).ends_with(" 200"));
    EXPECT_EQ(sh(d, R"(jq -c '[.[] | [.id, .requiresApproval]]' "$S/caps.json")"),
              R"([["open",null],["gated",true]])");
  }
  {
    Daemon d({"--no-sandbox"}, {}, home_.path());
    EXPECT_EQ(sh(d, policy), R"(["gated"])");
  }
  // A gate added to caps.json by hand comes in with a reload.
  const std::string edited =
      test::run_process("/bin/sh",
                        {"-c", R"(jq '(.[] | select(.id=="open")).requiresApproval = true' "$0")",
                         (state() / "caps.json").string()})
          .out;
  write(state() / "caps.json", edited);
  Daemon d({"--no-sandbox"}, {}, home_.path());
  EXPECT_EQ(sh(d, policy), R"(["gated","open"])");
  write(state() / "caps.json",
        sh(d, R"(jq '. + [{"id":"late","cmd":"cat","requiresApproval":true}]' "$S/caps.json")"));
  EXPECT_TRUE(admin(d, "POST", "/admin/reload-caps", json::object()).ends_with(" 200"));
  EXPECT_EQ(sh(d, policy), R"(["gated","late","open"])");
}

// A registration with proxy settings makes an adapter-bridge cap: its child reaches the
// upstream through a proxy that adds the daemon's secret, never sees the secret itself, and
// receives exactly the extra variables named in envPassthrough. caps.json keeps neither.
TEST_F(CapsRegister, AdapterBridgeCapTakesItsProxyAndPassthrough) {
  adapter_bridge::testing::FakeUpstream up;
  const fs::path child = home_.path() / "child.sh";
  write(child,
        "#!/bin/sh\n"
        "printf 'pass=%s other=%s secret=%s\\n' \"$ZK_PASS\" \"$ZK_OTHER\" \"$ZK_SECRET\"\n"
        "curl -s \"$UP_URL/v1/echo\"\n");
  fs::permissions(child, fs::perms::owner_all);
  Daemon d({"--no-sandbox"},
           {"ZK_SECRET=sk-adapter-secret", "ZK_PASS=passed-through", "ZK_OTHER=held-back"},
           home_.path());
  const json cap = {{"id", "adapted"},
                    {"cmd", child.string()},
                    {"sandboxLevel", "L1"},
                    {"envPassthrough", {"ZK_PASS"}},
                    {"bridgeProxy",
                     {{"upstream_base_url", "http://127.0.0.1:" + std::to_string(up.port)},
                      {"inject_env", "UP_URL"},
                      {"secret_env", "ZK_SECRET"},
                      {"auth_style", "bearer"}}}};
  ASSERT_EQ(admin(d, "POST", "/capabilities/register", cap), R"({"id":"adapted","ok":true} 200)");
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities" | jq -r '.[] | select(.id=="adapted") | .state')"),
            "available");
  EXPECT_EQ(sh(d, R"(jq -c '.[0] | [has("bridgeProxy"), has("envPassthrough")]' "$S/caps.json")"),
            "[false,false]");

  CallerNode a(d.dial_addr());
  auto got = a.call(d.peer_id(), "adapted", json{{"prompt", "hi"}});
  ASSERT_TRUE(got) << got.error().message() << d.child().err();
  const std::string text = got->result.value("text", "");
  EXPECT_TRUE(text.starts_with("pass=passed-through other= secret=\n")) << got->result;
  EXPECT_NE(text.find(R"("authorization": ["Bearer sk-adapter-secret"])"), std::string::npos)
      << text;

  // The secret's own variable listed for passthrough is refused at the call.
  json leaky = cap;
  leaky["id"] = "leaky";
  leaky["envPassthrough"] = {"ZK_SECRET"};
  ASSERT_EQ(admin(d, "POST", "/capabilities/register", leaky), R"({"id":"leaky","ok":true} 200)");
  auto refused = a.call(d.peer_id(), "leaky", json{{"prompt", "hi"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("bridge manifest leak: `ZK_SECRET`"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace zelk::daemon_test
