// The preparation of a bridged run: settings, cleaned input, caller workspaces, the outside
// tool's configuration and tool policy, and the emit protocol's line parser.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/bridge/bridge_exec.h"
#include "agent/bridge/emit_handshake.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::bridge::bridge_exec {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string prep_slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

BridgeCapSettings settings(std::string cmd) {
  BridgeCapSettings s;
  s.id = "coder";
  s.cmd = std::move(cmd);
  return s;
}

TEST(BridgeSettings, BuildsConfigurationAndDescriptorDefaults) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  // The leading plus sign is accepted, so the time-out is read as 42.
  test::ScopedEnv t("ZELK_BRIDGE_TIMEOUT_SECS", "+42");
  // The irregular spacing matters: splitting drops it, giving the arguments "-a" and "b", while
  // the description keeps it and only shortens the home directory to `~`.
  auto s = settings("  " + home.path().string() + "/bin/tool   -a  b ");
  s.trusted_peers = {"p1", "p1", "p2"};
  auto built = BridgeCapability::create(s);
  ASSERT_TRUE(built) << built.error().message();
  const auto& [cap, d] = *built;
  EXPECT_EQ(cap->config().cmd, home.path().string() + "/bin/tool");
  EXPECT_EQ(cap->config().args, (std::vector<std::string>{"-a", "b"}));
  // The configuration keeps the peers as a set, so three entries with one repeat become two.
  EXPECT_EQ(cap->config().trusted_peers.size(), 2u);
  EXPECT_EQ(cap->config().bridge_timeout_secs, 42u);
  EXPECT_TRUE(cap->config().per_caller_workspace);
  EXPECT_EQ(d.short_description, "subprocess bridge: tool");
  EXPECT_EQ(d.description, "spawns `  ~/bin/tool   -a  b ` as a P2P capability");
  EXPECT_EQ(d.input_schema.dump(), default_input_schema().dump());
  EXPECT_EQ(
      d.output_schema.dump(),
      R"({"properties":{"text":{"description":"Reply text concatenated from the bridged CLI's stdout.","type":"string"}},"type":"object"})");
}

TEST(BridgeSettings, RefusesEmptyCommandsAndProxyBelowL3) {
  EXPECT_EQ(BridgeCapability::create(settings(" \t ")).error().message(), "cmd 不能空");
  auto s = settings("tool");
  s.use_auth_proxy = true;
  // The proxy is accepted while no level is set; only an explicit level below L3 is refused, as
  // the next steps show with L2 and then L3.
  EXPECT_TRUE(BridgeCapability::create(s));
  s.sandbox_level = sandbox::SandboxLevel::l2;
  EXPECT_EQ(BridgeCapability::create(s).error().message(),
            "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would expose host "
            "OAuth via filesystem");
  s.sandbox_level = sandbox::SandboxLevel::l3;
  EXPECT_TRUE(BridgeCapability::create(s));
}

TEST(BridgeInput, InbandKeysCpuLimitAndPrompt) {
  const json in = {
      {"__zelkTaskId", "t"}, {"__zelkDeadlineMs", 5000}, {"__sessionId", "s"}, {"prompt", "hi"}};
  capability::ExecContext ctx;
  ctx.bridge.set_session_id("sess");
  // A string task id in the input wins over the context. One of another type, such as 3, is
  // ignored and the session id is used.
  EXPECT_EQ(parent_task_id(in, ctx), "t");
  EXPECT_EQ(parent_task_id(json{{"__zelkTaskId", 3}}, ctx), "sess");
  // The task and session keys are removed before the input goes further, while the deadline key
  // stays.
  EXPECT_EQ(strip_inband_keys(in), (json{{"__zelkDeadlineMs", 5000}, {"prompt", "hi"}}));
  // `cap` is the configured limit in seconds and `expected` the resulting one; an empty value
  // means no limit.
  struct Case {
    json input;
    std::optional<std::uint32_t> cap, expected;
  };
  // Milliseconds are rounded up to whole seconds, with 1 as the least: 0 gives 1 and 1001 gives 2.
  // The smaller of deadline and cap wins, so 10000 seconds against 600 gives 600. A negative or
  // fractional deadline is ignored, which leaves the cap of 9 or no limit. A huge value saturates
  // at UINT32_MAX instead of wrapping, and an input that is no object sets nothing.
  for (const auto& c : std::vector<Case>{{{{"__zelkDeadlineMs", 0}}, {}, 1},
                                         {{{"__zelkDeadlineMs", 1001}}, {}, 2},
                                         {{{"__zelkDeadlineMs", 10000000}}, 600, 600},
                                         {{{"__zelkDeadlineMs", -5}}, {}, {}},
                                         {{{"__zelkDeadlineMs", 2.5}}, 9, 9},
                                         {{{"__zelkDeadlineMs", UINT64_MAX}}, {}, UINT32_MAX},
                                         {json::array({1}), {}, {}}})
    EXPECT_EQ(effective_cpu_limit_secs(c.input, c.cap), c.expected) << c.input.dump();
  // A prompt that is no string is passed over in favour of text. With neither usable, the whole
  // object is serialised, and a bare string is taken as it is.
  EXPECT_EQ(prompt_text(json{{"prompt", 5}, {"text", "hi"}}), "hi");
  EXPECT_EQ(prompt_text(json{{"x", 1}}), R"({"x":1})");
  EXPECT_EQ(prompt_text(json("hello")), "hello");
}

TEST(BridgeWorkspace, CallersGetSaltedWorkspacesSessionsAndSkills) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  BridgeCapConfig cap;
  cap.agent_name = "coder";
  cap.per_caller_workspace = true;
  capability::ExecContext ctx;
  ctx.bridge.set_caller_peer_id("12D3KooWAbcdefghijklmnopqrstuvwxyz");
  ctx.bridge.set_session_id("s-1");
  // An older workspace under the peer id's tail moves to the token's name.
  const fs::path old = home.path() / ".zelk/agents/coder/callers/ijklmnopqrstuvwxyz" / "";
  // The older name is the last 16 characters of the peer id, here "klmnopqrstuvwxyz".
  const std::string tail =
      ctx.bridge.caller_peer_id().substr(ctx.bridge.caller_peer_id().size() - 16);
  fs::create_directories(home.path() / ".zelk/agents/coder/callers" / tail);
  // The file's content shows later that the directory was moved, not created anew under the token.
  std::ofstream(home.path() / ".zelk/agents/coder/callers" / tail / "note") << "kept";
  auto ws = caller_workspace(cap, ctx);
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // this caller has a workspace at all.
  ASSERT_TRUE(ws && *ws);
  const std::string token = caller_dir_token(ctx.bridge.caller_peer_id());
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(**ws, home.path() / ".zelk/agents/coder/callers" / token);
  EXPECT_EQ(prep_slurp(**ws / "note"), "kept");
  // The first workspace lookup has created the salt. The mode check after this masks with
  // perms::all, so it compares just the nine permission bits, which must equal 0600.
  EXPECT_EQ(fs::file_size(home.path() / ".zelk/.dir-salt"), 32u);
  EXPECT_EQ(fs::status(home.path() / ".zelk/.dir-salt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto sd = session_dir(*ws, ctx);
  ASSERT_TRUE(sd && *sd);
  EXPECT_TRUE(fs::is_directory(**sd));
  auto skills = ensure_skills_dir(cap, *ws);
  ASSERT_TRUE(skills);
  // The link's target is relative, so it still resolves when the whole tree is moved or seen under
  // another path.
  EXPECT_EQ(fs::read_symlink(*skills), "../../skills");
  EXPECT_NE(prep_slurp(*skills / "zelk_call.md").find("# Zelk — delegating to other agents"),
            std::string::npos);
  // Trusted peers, self calls and the cap's own owner get none.
  cap.trusted_peers.insert(ctx.bridge.caller_peer_id());
  // Dereferencing once strips the outer layer, so this expects a successful call that yields no
  // workspace, not an error.
  EXPECT_FALSE(*caller_workspace(cap, ctx));
  cap.trusted_peers.clear();
  ctx.bridge.is_self_call = true;
  EXPECT_FALSE(*caller_workspace(cap, ctx));
  ctx.bridge.is_self_call = false;
  ctx.bridge.set_caller_peer_id("");
  // An empty peer id still gets a workspace once the self-call flag is off; it is named "self"
  // instead of by a token.
  EXPECT_EQ((*caller_workspace(cap, ctx))->filename(), "self");
}

// An outside session id or agent name becomes a path only as one plain name.
TEST(BridgeWorkspace, NonPlainSessionIdsAndAgentNamesAreRefused) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  BridgeCapConfig cap;
  cap.agent_name = "coder";
  cap.per_caller_workspace = true;
  capability::ExecContext ctx;
  ctx.bridge.set_caller_peer_id("peer-a");
  auto ws = caller_workspace(cap, ctx);
  ASSERT_TRUE(ws && *ws);
  // "." and ".." would name the sessions directory itself or its parent, and "a/b" would add a
  // level. The check is on the outer layer, so each must be an error and not merely "no session
  // directory".
  for (const char* bad : {"..", "../../escape", "a/b", "."}) {
    ctx.bridge.set_session_id(bad);
    EXPECT_FALSE(session_dir(*ws, ctx)) << bad;
  }
  // Clearing the session id leaves the agent name as the only bad value in the loop below.
  ctx.bridge.set_session_id(std::nullopt);
  for (const char* bad : {"..", "x/../../y"}) {
    cap.agent_name = bad;
    EXPECT_FALSE(caller_workspace(cap, ctx)) << bad;
    // The agent name is checked even when there is no caller workspace to link from.
    EXPECT_FALSE(ensure_skills_dir(cap, std::nullopt)) << bad;
  }
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
  // This is where the agent name "x/../../y" would land if it were joined below .zelk/agents.
  EXPECT_FALSE(fs::exists(home.path() / ".zelk/y"));
}

TEST(BridgeToolConfig, KindsAndClaudeFlags) {
  // The kind depends on the last path component, without regard to case. "claude-code" and
  // "claude-code-acp" match, but sharing a beginning is not enough, as "claude2" and "claude-c"
  // show below.
  for (const char* c : {"/usr/local/bin/Claude", "claude-code", "claude-code-acp"})
    EXPECT_EQ(tool_kind(c), ToolKind::claude) << c;
  EXPECT_EQ(tool_kind("CODEX"), ToolKind::codex);
  for (const char* c : {"claude2", "codex-cli", "claude-c"})
    EXPECT_EQ(tool_kind(c), ToolKind::other);
  protocol::ToolPolicy p;
  p.allowed_tools = std::vector<std::string>{"Read", "Write"};
  // The flag is repeated for each tool, so a tool name stays an argument of its own and needs no
  // separator.
  EXPECT_EQ(claude_tool_flags(p),
            (std::vector<std::string>{"--allowedTools", "Read", "--allowedTools", "Write"}));
  // An empty allow-list allows nothing, whatever the deny-list says.
  p.allowed_tools = std::vector<std::string>{};
  p.disallowed_tools = std::vector<std::string>{"Bash"};
  // The flag is kept with an empty argument, because leaving it out would make an empty allow-list
  // look the same as no policy.
  EXPECT_EQ(claude_tool_flags(p), (std::vector<std::string>{"--allowedTools", ""}));
  p.allowed_tools.reset();
  // The deny-list counts only when no allow-list is set at all.
  EXPECT_EQ(claude_tool_flags(p), (std::vector<std::string>{"--disallowedTools", "Bash"}));
}

TEST(BridgeToolConfig, CodexConfigKeepsMatchingProxyLinesAndPolicyIsWrittenAfresh) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home.path() / ".codex");
  // The user's file holds an incomplete `model =` line before the usable one. The reader must pass
  // over the first, take the value from the second and write it back in double quotes.
  std::ofstream(home.path() / ".codex/config.toml")
      << "model_provider = \"x\"\nmodel =\nmodel = 'o4-mini'\n";
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  write_codex_config(ws, "http://127.0.0.1:9/v1");
  const std::string generated = prep_slurp(ws / "config.toml");
  EXPECT_NE(generated.find("model = \"o4-mini\"\n"), std::string::npos);
  EXPECT_NE(generated.find("base_url = \"http://127.0.0.1:9/v1\"\n"), std::string::npos);

  protocol::ToolPolicy policy;
  policy.allowed_tools = std::vector<std::string>{"Read", "Wr\"ite"};
  // The policy is appended after the proxy lines, so the configuration has to be written first.
  ASSERT_TRUE(append_codex_tool_policy(ws, policy));
  // The quote inside the tool name comes out escaped; otherwise it would end the TOML string early
  // and change the list.
  EXPECT_EQ(prep_slurp(ws / "config.toml"),
            generated +
                "\n# Auto-generated by zelk-agent (alpha.61 path A ToolPolicy).\n[tools]\n"
                "allowed = [\"Read\", \"Wr\\\"ite\"]\n");
  // The child widens its own policy; the next launch puts the owner's back.
  {
    // The file ends inside the [tools] table, so the first two appended lines extend that table,
    // while [other] starts a new one that must survive.
    std::ofstream f(ws / "config.toml", std::ios::app);
    f << "disallowed = []\nallowed = [\"Bash\"]\n[other]\nkeep = 1\n";
  }
  write_codex_config(ws, "http://127.0.0.1:9/v1");  // proxy lines match: left alone
  policy.allowed_tools = std::vector<std::string>{};
  ASSERT_TRUE(append_codex_tool_policy(ws, policy));
  const std::string after = prep_slurp(ws / "config.toml");
  EXPECT_EQ(after.find("Bash"), std::string::npos) << after;
  EXPECT_NE(after.find("[other]\nkeep = 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("[tools]\nallowed = []\n"), std::string::npos) << after;
  // TOML forbids defining a table twice, so the old [tools] table has to be replaced and not
  // followed by a second one.
  EXPECT_EQ(after.find("[tools]"), after.rfind("[tools]"));
}

TEST(BridgeToolConfig, SpawnFailureTexts) {
  EXPECT_EQ(spawn_failure_text({}, false, false), "spawn sandbox: no candidate engines available");
  // The first candidate is reported as the chosen engine and the second as its fallback, each with
  // its own error. rfind with position 0 matches only at the start, so the rest of the text stays
  // open.
  const std::string t = spawn_failure_text({{"bwrap", "e1"}, {"docker", "e2"}}, true, true);
  EXPECT_EQ(t.rfind("publisher 上 sandbox engine `bwrap` 不可用 (e1)；fallback `docker` 也失败 "
                    "(e2). 该 cap 因 useAuthProxy=true",
                    0),
            0u)
      << t;
  const std::string k = ensure_task_id(std::nullopt);
  EXPECT_EQ(k.rfind("local-", 0), 0u);
  // The prefix takes 6 characters and leaves 36, the length of a UUID in text form.
  EXPECT_EQ(k.size(), 42u);
  // Each call without a given id makes a new one, so two local runs do not share a key.
  EXPECT_NE(k, ensure_task_id(std::nullopt));
}

TEST(BridgeToolConfig, ToolDirsOfANodeInstallationAndOfAPlainProgram) {
  test::TempDir root;
  // The tree copies a Node installation: the interpreter in bin, the package under
  // lib/node_modules, and the command as a link in bin that points to the script.
  fs::create_directories(root / "n/bin");
  fs::create_directories(root / "n/lib/node_modules/t");
  std::ofstream(root / "n/bin/node") << "";
  std::ofstream(root / "n/lib/node_modules/t/cli.js") << "";
  fs::create_symlink("../lib/node_modules/t/cli.js", root / "n/bin/t");
  // The result is the installation's top directory, since bin alone would lack the script that the
  // link leads to.
  EXPECT_EQ(tool_dirs((root / "n/bin/t").string()),
            (std::vector<std::string>{(root / "n").string()}));
  EXPECT_TRUE(tool_dirs((root / "missing").string()).empty());
  // Never the root, even where /bin/node exists.
  fs::create_directories(root / "plain");
  std::ofstream(root / "plain/tool") << "";
  // The list may differ between machines, so only "/" is ruled out; handing that over would show
  // the child the whole file system.
  for (const auto& d : tool_dirs((root / "plain/tool").string())) EXPECT_NE(d, "/");
}

TEST(BridgeLimits, CgroupWrapping) {
  core::process::SpawnOptions o;
  o.program = "tool";
  o.args = {"a"};
  // 150 means one and a half processors and 1073741824 bytes is 1 GiB. The original program moves
  // into the arguments behind "--", which stops systemd-run from reading the tool's own options as
  // its own.
  auto w = apply_cgroup_limits(o, 150, 1073741824);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->program, "systemd-run");
  EXPECT_EQ(w->args, (std::vector<std::string>{"--user", "--scope", "-p", "CPUQuota=150%", "-p",
                                               "MemoryMax=1073741824", "--", "tool", "a"}));
}

TEST(BridgeOutput, ReservedResultMembers) {
  json v = {
      {"a", 1}, {"__attachments", 1}, {"__attachments_pending", 2}, {"n", {{"__attachments", 3}}}};
  // Only members at the top level are removed; the nested "__attachments" belongs to the tool's
  // data and stays.
  strip_reserved_attachment_keys(v);
  EXPECT_EQ(v, (json{{"a", 1}, {"n", {{"__attachments", 3}}}}));
}

}  // namespace
}  // namespace zelk::agent::bridge::bridge_exec

namespace zelk::agent::bridge::emit_handshake {
namespace {

// The text is inserted unparsed, so a test can send numbers and shapes that a JSON library would
// not write.
std::string frame(const std::string& emit) {
  return R"({"__zelk_emit":)" + emit + "}";
}

TEST(EmitHandshake, AcceptsAndAcknowledgesFrames) {
  // Blanks around the frame are tolerated, and the file id is echoed with its own blanks, exactly
  // as sent.
  auto ref = parse_emit_line(
      "  " +
          frame(
              R"({"seq":3,"attachment":{"type":"reference","name":"a","mimeType":"t","fileId":" f "}})") +
          " ",
      true);
  ASSERT_TRUE(std::holds_alternative<Accepted>(ref));
  EXPECT_EQ(std::get<Accepted>(ref).ack, R"({"__zelk_ack":{"fileId":" f ","ok":true,"seq":3}})");
  auto in = parse_emit_line(
      frame(
          R"({"seq":0,"attachment":{"type":"inline","name":"a","mimeType":"t","data":"aGk=","sha256":"x"}})"),
      true);
  ASSERT_TRUE(std::holds_alternative<Accepted>(in));
  EXPECT_EQ(std::get<Accepted>(in).ack, R"({"__zelk_ack":{"ok":true,"seq":0}})");
  // "aGk=" is four base64 characters with one pad, which stands for two bytes.
  EXPECT_EQ(inline_payload_bytes(std::get<Accepted>(in).attachment), 2u);
  // With the protocol switched off by the second argument, even a well-formed frame counts as
  // ordinary output.
  EXPECT_TRUE(std::holds_alternative<NotEmit>(parse_emit_line(frame(R"({"seq":1})"), false)));
}

TEST(EmitHandshake, RejectionsAndOrdinaryLines) {
  struct Case {
    std::string line;
    std::string reason;  // empty: ordinary output
    std::optional<std::string> ack;
  };
  // The outcome depends on how far a line gets. A frame whose value is no object, or that is
  // followed by more text, is ordinary output. Without a whole, non-negative seq there is no
  // number to answer to, so the rejection has no ack; 18446744073709551616 is 2^64, one more than
  // 64 bits can hold. Once seq is known, a rejection carries an ack with "ok" false.
  const std::vector<Case> cases = {
      {R"({"__zelk_emit":5})", "", {}},
      {frame(
           R"({"seq":1,"attachment":{"type":"stream","name":"a","streamId":"s","mimeType":"t"}})") +
           " x",
       "",
       {}},
      {"plain text", "", {}},
      {frame(R"({"attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":-1,"attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":1.5,"attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":1e3,"attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":"1","attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":18446744073709551616,"attachment":{}})"), "missing seq", {}},
      {frame(R"({"seq":4})"), "missing attachment",
       R"({"__zelk_ack":{"error":"missing attachment","ok":false,"seq":4}})"},
      {frame(
           R"({"seq":2,"attachment":{"type":"reference","name":"a","mimeType":"t","fileId":"   "}})"),
       "reference missing fileId",
       R"({"__zelk_ack":{"error":"reference missing fileId","ok":false,"seq":2}})"},
  };
  for (const auto& c : cases) {
    auto o = parse_emit_line(c.line, true);
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<NotEmit>(o)) << c.line;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Rejected>(o)) << c.line;
    EXPECT_EQ(std::get<Rejected>(o).reason, c.reason) << c.line;
    EXPECT_EQ(std::get<Rejected>(o).ack, c.ack) << c.line;
  }
  auto malformed = parse_emit_line(frame(R"({"seq":1,"attachment":{"name":"a"}})"), true);
  ASSERT_TRUE(std::holds_alternative<Rejected>(malformed));
  // Only the start is compared, because the rest of the reason is detail about the parse failure.
  EXPECT_EQ(std::get<Rejected>(malformed).reason.rfind("malformed attachment: ", 0), 0u);
  // The three inputs break base64 in different ways: missing padding, a character after the
  // padding, and one outside the alphabet.
  for (const char* data : {"aGk", "aGk=x", "a@k="}) {
    auto bad = parse_emit_line(
        frame(std::string(
                  R"({"seq":1,"attachment":{"type":"inline","name":"a","mimeType":"t","data":")") +
              data + "\"}}"),
        true);
    ASSERT_TRUE(std::holds_alternative<Rejected>(bad)) << data;
    EXPECT_EQ(std::get<Rejected>(bad).reason.rfind("inline bytes invalid: base64 decode: ", 0), 0u)
        << std::get<Rejected>(bad).reason;
  }
}

}  // namespace
}  // namespace zelk::agent::bridge::emit_handshake
