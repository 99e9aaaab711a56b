// The owner's auth commands against real files and a real daemon: provider keys, declared
// providers, outside sign-in tools, consent grants, the deny list and pending approvals.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/admin_clients.h"
#include "daemon_support.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A shell line run with the test's HOME (and PATH when given).
test::ProcessOutput sh(const fs::path& home, const std::string& line,
                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = base_env(home);
  args.insert(args.end(), env.begin(), env.end());
  args.push_back("ZELK=" + test::zelk_binary());
  for (std::string w : {"/usr/bin/timeout", "-k", "5", "60", "/bin/sh", "-c"}) args.push_back(w);
  args.push_back(line);
  return test::run_process("/usr/bin/env", args);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AuthKeys, SetDetectsTheProviderAndWritesAPrivateKeyFile) {
  test::TempDir home;
  auto set = run_zelk(home.path(), {"auth", "set", "  sk-ant-api03-abc  "});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const fs::path dir = home / ".zelk" / "auth-proxy";
  const fs::path key = dir / "anthropic-key.json";
  EXPECT_EQ(slurp(key), "{\n  \"accessToken\": \"sk-ant-api03-abc\"\n}");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_NE(set.out.find("✓ anthropic key 存到 " + key.string() + " (mode 600)\n"),
            std::string::npos);
  EXPECT_NE(set.out.find("  zelk agent add claude\n"), std::string::npos);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto status = run_zelk(home.path(), {"auth", "status"});
  EXPECT_NE(status.out.find("  ✓ [builtin]     anthropic   " + key.string() + " (" +
                            std::to_string(fs::file_size(key)) +
                            "B)  → "
                            "https://api.anthropic.com\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  · [builtin]     openai      (not set)  →  zelk auth set <key> "
                            "--provider openai\n"),
            std::string::npos);

  // A key that fits no prefix, and an unknown provider: nothing written.
  auto unknown = run_zelk(home.path(), {"auth", "set", "zzz-123"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("无法从 key 前缀识别 provider. 用 --provider 指定. known: anthropic, "
                             "openai, codex, deepseek, kimi, glm, doubao, openrouter"),
            std::string::npos)
      << unknown.err;
  auto named = run_zelk(home.path(), {"auth", "set", "--provider", " DeepSeek ", "ds-1"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir / "deepseek-key.json"));

  auto removed = run_zelk(home.path(), {"auth", "unset", "deepseek"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "deepseek-key.json"));
  auto again = run_zelk(home.path(), {"auth", "unset", "deepseek"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("(nothing to remove: "), std::string::npos);
  EXPECT_EQ(run_zelk(home.path(), {"auth", "unset", "nope"}).exit_code, 1);

  auto providers = run_zelk(home.path(), {"auth", "providers"});
  EXPECT_NE(providers.out.find("  anthropic   [builtin]\n    display : "), std::string::npos);
  EXPECT_NE(providers.out.find("    keychain: Claude Code-credentials\n"), std::string::npos);
  EXPECT_NE(providers.out.find("    key file: ~/.zelk/auth-proxy/codex-key.json\n"),
            std::string::npos);
}

TEST(AuthKeys, KeyFromStandardInputWhenThereIsNoTerminal) {
  test::TempDir home;
  auto piped = sh(home.path(), "printf '  sk-proj-xyz \\n' | setsid \"$ZELK\" auth set");
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(slurp(home / ".zelk" / "auth-proxy" / "openai-key.json"),
            "{\n  \"accessToken\": \"sk-proj-xyz\"\n}");
  EXPECT_EQ(piped.out.find("sk-proj-xyz"), std::string::npos) << "the key is never echoed";
  auto empty = sh(home.path(), "printf '   \\n' | setsid \"$ZELK\" auth set");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("Error: 空 key"), std::string::npos);
}

// A key changed with `zelk auth set` reaches the provider through the running daemon's
// credential proxy: the npm `openai` client, run as a cap's child that knows only the proxy's
// address and token, is answered with the new key once the proxy's credential reuse period
// (5 s) has passed; the child never holds either key.
TEST(AuthKeys, TheDaemonsProxyInjectsTheNewKeyIntoAnOpenaiClientChild) {
  const fs::path clients = admin_client_dir();
  if (!fs::exists(clients / "node_modules" / "openai"))
    GTEST_SKIP() << "npm could not install the openai client of tests/cli/admin_js";
  test::TempDir home;
  { std::ofstream(home / "accepted") << "key-one-abc"; }
  FakeProvider fake(home.path(), "fake-provider", home / "accepted");
  const std::string upstream = "http://127.0.0.1:" + std::to_string(fake.port);
  auto declared = sh(home.path(),
                     "printf 'key-one-abc\\n' | setsid \"$ZELK\" auth set --provider "
                     "fakeai --upstream " +
                         upstream + " --format openai");
  ASSERT_EQ(declared.exit_code, 0) << declared.err;

  Daemon d({"--no-sandbox"}, {}, home.path());
  const json cap = {{"id", "oa-child"},
                    {"cmd", "node " + (clients / "proxy_client.mjs").string() + " openai plain"},
                    {"mode", "prompt-arg"},
                    {"useAuthProxy", true},
                    {"provider", "fakeai"}};
  auto registered = curl({"-s", "-X", "POST", "-H", "X-Zelk-Admin-Token: " + admin_token(d), "-H",
                          "Content-Type: application/json", "--data-binary", cap.dump(),
                          d.url("/capabilities/register")});
  ASSERT_EQ(registered.out, R"({"id":"oa-child","ok":true})") << registered.err;

  CallerNode caller(d.dial_addr());
  auto call = [&]() -> json {
    auto got = caller.call(d.peer_id(), "oa-child", json{{"prompt", "hi"}});
    if (!got) return json{{"failed", got.error().message()}};
    // The child's one JSON line comes back as the result itself, or as its text.
    if (got->result.is_object() && got->result.contains("ok")) return got->result;
    const std::string text = got->result.value("text", "");
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return json{{"unreadable", got->result.dump()}};
    return parsed;
  };
  json first = call();
  EXPECT_EQ(first.value("ok", false), true) << first.dump() << d.child().err();
  EXPECT_EQ(first.value("text", ""), "hello from fake");
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().back()["authorization"], "Bearer key-one-abc");

  { std::ofstream(home / "accepted", std::ios::trunc) << "key-two-xyz"; }
  auto changed =
      sh(home.path(), "printf 'key-two-xyz\\n' | setsid \"$ZELK\" auth set --provider fakeai");
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(json::parse(slurp(home / ".zelk" / "auth-proxy" / "fakeai-key.json")),
            json({{"accessToken", "key-two-xyz"}}));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  json second = call();
  EXPECT_EQ(second.value("ok", false), true) << second.dump();
  EXPECT_EQ(fake.requests().back()["authorization"], "Bearer key-two-xyz");
  for (const json& answer : {first, second}) {
    const std::string env = answer.value("env", json::object()).dump();
    EXPECT_EQ(env.find("key-one-abc"), std::string::npos) << env;
    EXPECT_EQ(env.find("key-two-xyz"), std::string::npos) << env;
  }
}

TEST(AuthKeys, UserDefinedProviders) {
  test::TempDir home;
  const fs::path providers = home / ".zelk" / "providers.json";
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--provider", "../x", "--upstream", "https://h.example", "--format", "openai"},
       "provider id `../x` must be one plain name"},
      {{"--provider", "x", "--upstream", "http://api.example.com", "--format", "openai"},
       "uses plain HTTP"},
      {{"--provider", "x", "--upstream", "https://h.example", "--format", "gemini"},
       "unknown wire format `gemini` (known: anthropic, openai)"},
      {{"--upstream", "https://h.example"}, "声明新 upstream 时必须给 --provider <id>"},
      {{"--provider", "x", "--format", "openai"}, "--upstream 缺失"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args{"auth", "set"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("k-1");
    auto out = run_zelk(home.path(), args);
    EXPECT_EQ(out.exit_code, 1) << r.error;
    EXPECT_NE(out.err.find(r.error), std::string::npos) << out.err;
  }
  EXPECT_FALSE(fs::exists(providers));
  EXPECT_FALSE(fs::exists(home / ".zelk" / "auth-proxy"));

  auto local =
      run_zelk(home.path(), {"auth", "set", "--provider", " Groq ", "--upstream",
                             "http://127.0.0.1:9/v1", "--format", " OpenAI-Compat ", "gsk-1"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  auto second =
      run_zelk(home.path(), {"auth", "set", "--provider", "groq", "--upstream",
                             "https://api.groq.example/v1", "--format", "claude", "gsk-2"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(slurp(providers),
            "[\n  {\n    \"id\": \"groq\",\n    \"display\": \"groq (user-defined)\",\n"
            "    \"upstream\": \"https://api.groq.example/v1\",\n    \"wire_format\": "
            "\"anthropic\",\n    \"key_filename\": \"groq-key.json\",\n    \"key_prefixes\": [],\n"
            "    \"keychain_service\": null,\n    \"legacy_files\": [],\n    \"env_keys\": [],\n"
            "    \"source\": \"user\"\n  }\n]");
  EXPECT_EQ(slurp(home / ".zelk" / "auth-proxy" / "groq-key.json"),
            "{\n  \"accessToken\": \"gsk-2\"\n}");
  auto status = run_zelk(home.path(), {"auth", "status"});
  EXPECT_EQ(status.out.find("  ✓ [user]        groq        "), status.out.find("  ✓ "))
      << status.out;

  // A providers.json that does not read as a list is kept aside, not overwritten.
  { std::ofstream(providers) << "{ not json"; }
  auto kept = run_zelk(home.path(), {"auth", "set", "--provider", "other", "--upstream",
                                     "https://o.example", "--format", "openai", "o-1"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  bool found_aside = false;
  for (const auto& e : fs::directory_iterator(home / ".zelk"))
    if (e.path().filename().string().starts_with("providers.json.invalid-")) {
      found_aside = true;
      EXPECT_EQ(slurp(e.path()), "{ not json");
    }
  EXPECT_TRUE(found_aside);
  EXPECT_EQ(json::parse(slurp(providers)).size(), 1u);
}

// Stand-ins for the outside tools' sign-in, on PATH.
TEST(AuthLogin, RunsTheOutsideToolAndChecksTheCredentials) {
  test::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    { std::ofstream(p) << "#!/bin/sh\n" << body; }
    fs::permissions(p, fs::perms::owner_all);
  };
  script("codex",
         "[ \"$1\" = login ] || exit 9\nmkdir -p \"$HOME/.codex\"\n"
         "echo '{}' > \"$HOME/.codex/auth.json\"\n");
  script("claude", "exit 1\n");
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";

  auto ok = run_zelk(home.path(), {"auth", "login", " CODEX "}, {path});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("  → 调起 `codex login` 完成 OAuth."), std::string::npos);
  EXPECT_NE(ok.out.find("  ✓ openai OAuth 完成，凭据落地."), std::string::npos);
  EXPECT_NE(ok.out.find("下一步暴露 cap:\n  zelk agent add codex\n"), std::string::npos);

  auto failed = run_zelk(home.path(), {"auth", "login", "anthropic"}, {path});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("`claude /login` exit exit status: 1"), std::string::npos)
      << failed.err;

  script("claude", "exit 0\n");
  auto none = run_zelk(home.path(), {"auth", "login", "claude"}, {path});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("OAuth 跑完但没检测到 anthropic 凭据 —— 可能授权失败"), std::string::npos)
      << none.err;

  auto unsupported = run_zelk(home.path(), {"auth", "login", "gemini"}, {path});
  EXPECT_EQ(unsupported.exit_code, 1);
  EXPECT_NE(unsupported.err.find("OAuth 不支持 provider `gemini`. 已支持: anthropic, openai"),
            std::string::npos);
}

// --- consent and approvals against a daemon -----------------------------------------------

std::pair<int, std::string> curl_status(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-s", "-w", "\n%{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  const std::string out = curl(full).out;
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

json pending(const Daemon& a, const std::string& secret) {
  auto [status, body] = curl_status({a.url("/approvals/pending"), "-H", "X-Zelk-Auth: " + secret});
  if (status != 200) return json::array();
  return json::parse(body);
}

TEST(AuthConsent, ApproveListRevokeAndDenyWithOneSharedValue) {
  // One configured value, in the bearer form, for the daemon and the commands alike.
  const std::string shared = "Bearer s3cret-shared";
  Daemon a({}, {"ZELK_AUTH_TOKEN=" + shared});
  const std::vector<std::string> env{"ZELK_AUTH_TOKEN=" + shared,
                                     "ZELK_DAEMON_URL=" + a.url("") + "//"};
  auto [policy, policy_body] =
      curl_status({"-X", "POST", a.url("/approvals/policy"), "-H", "Content-Type: application/json",
                   "-H", "X-Zelk-Admin-Token: " + admin_token(a), "--data-binary",
                   R"({"cap":"echo","required":true})"});
  ASSERT_EQ(policy, 200) << policy_body;

  // B calls A's gated cap: the call waits for the owner.
  CallerNode b(a.dial_addr());
  std::optional<Result<agent::capability::ExecOutput>> outcome;
  std::jthread caller([&] { outcome = b.echo(a.peer_id(), json{{"text", "hi"}}); });
  const EndDaemonIfStillWaiting end_if_left(a, caller);
  json rows;
  ASSERT_TRUE(wait_until(
      [&] {
        rows = pending(a, "s3cret-shared");
        return rows.size() == 1;
      },
      20s));
  const std::string id = rows[0]["id"].get<std::string>();

  // A wrong value is refused by the daemon: exit 1, nothing decided.
  auto wrong = run_zelk(a.home(), {"auth", "approve", "--id", id, "--decision", "allow"},
                        {"ZELK_AUTH_TOKEN=Bearer nope", "ZELK_DAEMON_URL=" + a.url("")});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("zelk daemon requires X-Zelk-Auth; set ZELK_AUTH_TOKEN env"),
            std::string::npos)
      << wrong.err;
  // A bare secret is refused by the client before it is sent.
  auto raw = run_zelk(a.home(), {"auth", "approve", "--id", id, "--decision", "allow"},
                      {"ZELK_AUTH_TOKEN=s3cret-shared", "ZELK_DAEMON_URL=" + a.url("")});
  EXPECT_EQ(raw.exit_code, 1);
  EXPECT_NE(raw.err.find("ERROR: ZELK_AUTH_TOKEN must use 'Bearer <secret>' prefix"),
            std::string::npos);

  auto allowed = run_zelk(a.home(), {"auth", "approve", "--id", id, "--decision", "ALLOW"}, env);
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "✓ allowed: -/- request " + id + " (" + id.substr(0, 8) + ")\n");
  caller.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "no outcome");

  // The minted grant is listed (table and JSON), then revoked through the daemon.
  auto table = run_zelk(a.home(), {"auth", "list"}, env);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.find("actor name      cap              until                 granted_at"), 0u)
      << table.out;
  auto listed = sh(a.home(),
                   "\"$ZELK\" auth list --json | jq -r '.[0].cap_id, .[0].actor_id, "
                   ".[0].grant_id, (.[0]|keys_unsorted|join(\",\"))'",
                   env);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string grant = [&] {
    std::istringstream in(listed.out);
    std::string cap, actor, g, keys;
    std::getline(in, cap);
    std::getline(in, actor);
    std::getline(in, g);
    std::getline(in, keys);
    EXPECT_EQ(cap, "echo");
    EXPECT_EQ(actor, b.peer_id());
    EXPECT_EQ(keys, "actor_id,actor_name,cap_id,expires_at,granted_at,grant_id");
    return g;
  }();
  auto bad_revoke = run_zelk(a.home(), {"auth", "revoke", grant, "--token", "Bearer nope"}, env);
  EXPECT_EQ(bad_revoke.exit_code, 1);
  EXPECT_NE(bad_revoke.err.find("zelk daemon requires X-Zelk-Auth; set ZELK_AUTH_TOKEN env or run "
                                "with --token"),
            std::string::npos);
  auto revoked = run_zelk(a.home(), {"auth", "revoke", grant}, env);
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out.find("revoked: grant " + grant + " (was for " + b.peer_id() + " on echo"),
            0u)
      << revoked.out;
  EXPECT_EQ(run_zelk(a.home(), {"auth", "list"}, env).out, "(no active grants)\n");

  // deny: revokes the actor's grants and blocks the next grant.
  std::optional<Result<agent::capability::ExecOutput>> second;
  std::jthread caller2([&] { second = b.echo(a.peer_id(), json{{"text", "again"}}); });
  const EndDaemonIfStillWaiting end_if_left2(a, caller2);
  ASSERT_TRUE(wait_until(
      [&] {
        rows = pending(a, "s3cret-shared");
        return rows.size() == 1;
      },
      20s));
  ASSERT_EQ(
      run_zelk(a.home(), {"auth", "approve", "--id", rows[0]["id"], "--decision", "allow"}, env)
          .exit_code,
      0);
  caller2.join();
  auto denied = run_zelk(a.home(), {"auth", "deny", b.peer_id()}, env);
  ASSERT_EQ(denied.exit_code, 0) << denied.err;
  EXPECT_EQ(denied.out, "denied: " + b.peer_id() + " (" + b.peer_id() +
                            ") — future grants from this actor blocked\n");
  const json deny_list = json::parse(slurp(a.state_dir() / "consent-deny-list.json"));
  ASSERT_EQ(deny_list.size(), 1u);
  EXPECT_EQ(deny_list[0]["actor_id"], b.peer_id());
  EXPECT_TRUE(deny_list[0]["denied_at"].get<std::string>().ends_with("+00:00"));

  std::optional<Result<agent::capability::ExecOutput>> third;
  std::jthread caller3([&] { third = b.echo(a.peer_id(), json{{"text", "third"}}); });
  const EndDaemonIfStillWaiting end_if_left3(a, caller3);
  ASSERT_TRUE(wait_until(
      [&] {
        rows = pending(a, "s3cret-shared");
        return rows.size() == 1;
      },
      20s));
  ASSERT_EQ(
      run_zelk(a.home(), {"auth", "approve", "--id", rows[0]["id"], "--decision", "allow"}, env)
          .exit_code,
      0);
  caller3.join();
  EXPECT_EQ(run_zelk(a.home(), {"auth", "list"}, env).out, "(no active grants)\n")
      << "a denied actor gets no new grant";
  auto again = run_zelk(a.home(), {"auth", "deny", b.peer_id()}, env);
  EXPECT_EQ(again.out.find(b.peer_id() + " already in deny list (since "), 0u) << again.out;

  // Direct decisions on an unknown id, and the interactive walk with nothing pending.
  auto missing =
      run_zelk(a.home(), {"auth", "approve", "--id", "c++/x", "--decision", "deny"}, env);
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, "approval request c++/x not found\n");
  auto nothing = sh(a.home(), "\"$ZELK\" auth approve </dev/null", env);
  EXPECT_EQ(nothing.out, "no pending approvals\n");
}

TEST(AuthConsent, ListErrorsAndMockSorting) {
  test::TempDir home;
  auto until = run_zelk(home.path(), {"auth", "list", "--mock", "--sort", "until"});
  ASSERT_EQ(until.exit_code, 0);
  EXPECT_LT(until.out.find("claude-host"), until.out.find("alice"));
  EXPECT_LT(until.out.find("alice"), until.out.find("bob"));
  EXPECT_NE(until.out.find("bob             exec.shell       —                     "
                           "2026-06-04T22:41:00Z \n"),
            std::string::npos);
  const std::string down = "ZELK_DAEMON_URL=http://127.0.0.1:" + std::to_string(free_port());
  auto list = run_zelk(home.path(), {"auth", "list"}, {down});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_NE(list.err.find("Error: daemon /consent/list: "), std::string::npos) << list.err;
  EXPECT_EQ(run_zelk(home.path(), {"auth", "revoke", "  "}, {down})
                .err.find("Error: grant_id must not be empty"),
            0u);
  EXPECT_EQ(run_zelk(home.path(), {"auth", "approve", "--decision", "deny"}, {down})
                .err.find("Error: --decision requires --id"),
            0u);
}

}  // namespace
}  // namespace zelk::daemon_test
