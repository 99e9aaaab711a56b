// `zelk publish` (report, script and workflow forms with their tap write-back), the parts of
// the MCP and framework forms that need no server, and `zelk profile` on profiles.json.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmds/publish.h"
#include "cli/daemon_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::publish_cmd_test {
namespace {

using namespace daemon_test;
namespace fs = std::filesystem;
namespace pub = cli::cmds::publish;
using nlohmann::json;

// Parent directories come first because `ofstream` does not create them. The stream is a
// temporary, closed at the end of its statement, so the text is on disk before a child process
// reads it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// The manifest file read by Python's own TOML reader, as JSON.
json toml_of(const fs::path& file) {
  // The path is passed as an operand, which `sh -c` binds to `$0`, so spaces or quotes in it
  // cannot alter the script. With `exec` the exit code is Python's own. The interpreter's standard
  // library must include `tomllib`.
  auto r = test::run_process("/bin/sh",
                             {"-c",
                              "exec python3 -c 'import json,sys,tomllib; "
                              "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' \"$0\"",
                              file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The `false` turns off exceptions: unreadable output gives a discarded value, and the check
  // above has already reported a failed run.
  return json::parse(r.out, nullptr, false);
}

// `%s` prints commit subjects only, so a match in the result comes from a message and not from an
// author or a hash.
std::string git_log(const fs::path& repo) {
  return test::run_process("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s"}).out;
}

TEST(PublishForms, RegisterUrlFollowsTheScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://node.example:8443/", "wss://node.example:8443/register"},
      {"http://127.0.0.1:7878", "ws://127.0.0.1:7878/register"},
      {"http://h/api//", "ws://h/api/register"},
      {"127.0.0.1:9", "ws://127.0.0.1:9/register"},
      {"", "ws:///register"},
  };
  for (const auto& [api, want] : cases) EXPECT_EQ(pub::register_url(api), want) << api;
}

// In these rows the second word of the target supplies the name, or the only word if there is just
// one; that is why the `npx` row yields `-y` and not the package. Directories and the last
// extension are dropped: `./server.tar.gz` gives `server.tar`. A leading dot does not start an
// extension, so `.hidden` stays whole.
TEST(PublishForms, McpManifestNamesTheServerAfterItsTarget) {
  using T = zelk::cmds::McpTransport;
  struct Case {
    std::string target;
    T transport;
    // Empty means that no manifest may be produced for this target.
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"node my-mcp.js", T::stdio, "my-mcp"},
      {"npx -y @modelcontextprotocol/server-everything", T::stdio, "-y"},
      {"https://mcp.example/v1/tools.json", T::http, "tools"},
      {"./server.tar.gz", T::stdio, "server.tar"},
      {"python3 .hidden", T::stdio, ".hidden"},
      {"run a/..", T::stdio, ".."},  // not a name: the last "/" piece of the whole target
      {"/", T::stdio, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto m = pub::mcp_manifest(c.target, c.transport);
    // This must be an `ASSERT`, since both optionals are dereferenced below. For `/` both are
    // empty and the row ends at the `continue`.
    ASSERT_EQ(m.has_value(), c.name.has_value());
    if (!m) continue;
    EXPECT_EQ(m->first, *c.name);
    EXPECT_EQ(m->second.meta.id, *c.name);
    EXPECT_EQ(m->second.meta.short_label, "MCP server `" + *c.name + "`");
    EXPECT_EQ(m->second.meta.description,
              "MCP server published via `zelk publish mcp` (" + c.target + ")");
    ASSERT_TRUE(m->second.tool);
    // The transport decides which field receives the target, and the other must stay unset so that
    // a manifest never carries both a command and an address.
    if (c.transport == T::stdio) {
      EXPECT_EQ(m->second.tool->mcp_cmd, c.target);
      EXPECT_FALSE(m->second.tool->http_url);
    } else {
      EXPECT_EQ(m->second.tool->http_url, c.target);
      EXPECT_FALSE(m->second.tool->mcp_cmd);
    }
  }
}

// The arguments are the fallback id, the explicit id, the file and the short label. An explicit id
// wins, then the file's own `name`, then the fallback. An empty `name` counts as none, so
// `anon.json` ends up with the fallback.
TEST(PublishForms, WorkflowManifestChoosesTheId) {
  test::TempDir tmp;
  put(tmp.path() / "named.yaml",
      "name: digest\ndescription: Sum up a page\nnodes:\n  - id: a\n    role: echo\n    input: "
      "x\n");
  put(tmp.path() / "anon.json", R"({"name":"","nodes":[{"id":"a","role":"echo","input":"x"}]})");
  put(tmp.path() / "broken.yaml", "nodes: [");
  const std::string named = (tmp.path() / "named.yaml").string();
  const std::string anon = (tmp.path() / "anon.json").string();
  // Both files are checked first because the lines below dereference the returned optional without
  // testing it.
  ASSERT_TRUE(pub::workflow_manifest("fb", std::nullopt, named, std::nullopt));
  ASSERT_TRUE(pub::workflow_manifest("fb", std::nullopt, anon, std::nullopt));
  EXPECT_EQ(pub::workflow_manifest("fb", "given", named, std::nullopt)->first, "given");
  EXPECT_EQ(pub::workflow_manifest("fb", std::nullopt, named, std::nullopt)->first, "digest");
  EXPECT_EQ(pub::workflow_manifest("workflow", std::nullopt, anon, std::nullopt)->first,
            "workflow");
  auto m = pub::workflow_manifest("fb", std::nullopt, named, std::nullopt)->second;
  EXPECT_EQ(m.meta.kind, protocol::ManifestKind::workflow);
  // With no label passed, the file's description serves as both label and description; the fourth
  // argument replaces only the label.
  EXPECT_EQ(m.meta.short_label, "Sum up a page");
  EXPECT_EQ(m.meta.description, "Sum up a page");
  ASSERT_TRUE(m.workflow);
  EXPECT_EQ(m.workflow->nodes.size(), 1u);
  EXPECT_EQ(pub::workflow_manifest("fb", std::nullopt, named, "mine")->second.meta.short_label,
            "mine");
  // A syntax error and a missing file are reported alike, by an empty result.
  EXPECT_FALSE(pub::workflow_manifest("fb", std::nullopt, (tmp.path() / "broken.yaml").string(),
                                      std::nullopt));
  EXPECT_FALSE(
      pub::workflow_manifest("fb", std::nullopt, (tmp.path() / "none").string(), std::nullopt));
}

// The address ends in three slashes on purpose: the command has to trim them before appending its
// own paths.
TEST(PublishCommand, ReportsWhatTheDaemonAnnounces) {
  Daemon d;
  auto r = run_zelk(d.home(), {"publish", "--api", d.url("///"), "--embed", "anything"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected count is read from the daemon itself, so the test does not depend on how many
  // capabilities it starts with.
  auto caps = json::parse(curl({d.url("/capabilities")}).out);
  ASSERT_TRUE(caps.is_array());
  EXPECT_EQ(r.out, "Zelk is decentralized: the daemon already has " + std::to_string(caps.size()) +
                       " capability(ies) registered; broadcast + DHT announce them "
                       "automatically.\n  peerId: " +
                       d.peer_id() +
                       "\n  No manual publish to a central registry needed.\n"
                       "  Verify other nodes can find them: `zelk find <query>` or daemon /find "
                       "HTTP.\n");

  // No daemon: the context names the request, and nothing reaches standard output.
  r = run_zelk(d.home(), {"publish", "--api", "http://127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // `rfind` with position 0 tests for a prefix. What follows the prefix is the connection error,
  // whose wording is left open.
  EXPECT_EQ(r.err.rfind("Error: GET daemon /info — daemon 不在？: ", 0), 0u) << r.err;
}

// The steps share one daemon and one tap and must stay in this order: the final install reads the
// manifest that the first publish wrote.
TEST(PublishCommand, ScriptAndWorkflowRegisterAndCommitTheirManifests) {
  test::TempDir tmp;
  Daemon d({"--no-sandbox"});
  const std::string api = d.url("");
  auto r = run_zelk(d.home(), {"publish", "--api", api, "script", "/bin/cat", "--id", "parrot",
                               "--short", "repeats what it hears", "--mode", "stdin-json"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Self-check lines go to standard error, so they are looked for in `r.err`.
  EXPECT_NE(r.err.find("[publish] self-check for cap `parrot`:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[publish]   ok: registration - capability is registered\n"),
            std::string::npos)
      << r.err;
  auto caps = curl({d.url("/capabilities")}).out;
  EXPECT_NE(caps.find("\"parrot\""), std::string::npos) << caps;

  // The test never runs `tap init`, so the `local` tap must already be a git repository by the
  // time the first publish returns.
  const fs::path tap = d.state_dir() / "taps" / "local";
  EXPECT_NE(git_log(tap).find("parrot"), std::string::npos) << git_log(tap);
  // The manifest's kind selects its folder: a tool goes to `tools`, a workflow to `workflows` and
  // a bridge to `bridges`, each file being named after the id.
  const json m = toml_of(tap / "tools" / "parrot.toml");
  EXPECT_EQ(m["meta"]["id"], "parrot") << m.dump();
  EXPECT_EQ(m["meta"]["kind"], "tool");
  EXPECT_EQ(m["meta"]["short"], "repeats what it hears");
  // No description was passed, so one is built from the id; `--short` fills only `short`.
  EXPECT_EQ(m["meta"]["description"], "Script tool `parrot`");
  // The whole table is compared, so an unexpected extra key fails as well.
  EXPECT_EQ(m["tool"], json({{"script_cmd", "/bin/cat"}, {"mode", "stdin-json"}}));
  // Sections that do not apply must be left out of the file, not written as empty tables.
  for (const char* absent : {"auth", "driver", "upstream", "security", "agent", "bridge"})
    EXPECT_FALSE(m.contains(absent)) << absent;

  // A workflow file with an empty name, without --id and without a positional name:
  // "workflow".
  put(tmp.path() / "flow.yaml",
      "name: ''\nnodes:\n  - id: a\n    role: echo\n    input: '{{input}}'\n");
  r = run_zelk(d.home(),
               {"publish", "--api", api, "workflow", (tmp.path() / "flow.yaml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  caps = curl({d.url("/capabilities")}).out;
  EXPECT_NE(caps.find("\"workflow\""), std::string::npos) << caps;
  const json w = toml_of(tap / "workflows" / "workflow.toml");
  EXPECT_EQ(w["meta"]["kind"], "workflow") << w.dump();
  EXPECT_EQ(w["workflow"]["nodes"][0]["role"], "echo") << w.dump();
  EXPECT_NE(git_log(tap).find("workflow"), std::string::npos);

  // A failed agent add ends the form: no manifest, no commit.
  r = run_zelk(d.home(), {"publish", "--api", "http://127.0.0.1:" + std::to_string(free_port()),
                          "script", "/bin/cat", "--id", "orphan"});
  EXPECT_EQ(r.exit_code, 1);
  // The tap exists from the earlier steps, so the absent file shows that nothing was written, not
  // merely that there was no tap.
  EXPECT_FALSE(fs::exists(tap / "tools" / "orphan.toml"));

  // The manifest installs back from the local tap.
  r = run_zelk(d.home(), {"install", "parrot", "--from", "local", "--api", api, "--no-verify"});
  // Nothing has removed `parrot` from the daemon, so the install must also succeed when the id is
  // already registered.
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("installing `parrot` from tap `local`"), std::string::npos) << r.out;
}

// `publish llm <kind>` is `agent add <kind>`: a preset row registers its command as a cap (the
// program's table is empty; the test gives it one row), an unknown kind goes on to install.
TEST(PublishCommand, LlmRunsTheAgentAddOfItsKind) {
  test::TempDir tmp;
  Daemon d({"--no-sandbox"});
  const std::string api = d.url("");
  put(tmp.path() / "presets.json",
      R"([{"id":"catmodel","command":"/bin/cat","shortDescription":"a model that repeats"}])");
  // The variable is handed to each child process and never set in the test's own environment, so
  // other tests do not see the preset.
  const std::vector<std::string> env = {"ZELK_TEST_LLM_PRESETS=" +
                                        (tmp.path() / "presets.json").string()};
  // `--id` replaces the preset's own id: the preset is looked up as `catmodel`, but the capability
  // is registered as `mycat`.
  auto r = run_zelk(d.home(), {"publish", "--api", api, "llm", "catmodel", "--id", "mycat"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("✓ agent `mycat` registered (cmd: /bin/cat)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[publish] self-check for cap `mycat`:\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not available yet"), std::string::npos) << r.err;
  const json caps = json::parse(curl({d.url("/capabilities")}).out, nullptr, false);
  // The flag is needed because the loop checks nothing when no entry matches; without it a missing
  // capability would pass.
  bool found = false;
  for (const auto& c : caps)
    if (c.value("id", "") == "mycat") {
      found = true;
      // The command line gave no label, so the preset's text must have reached the daemon.
      EXPECT_EQ(c.value("shortDescription", ""), "a model that repeats") << c.dump();
    }
  EXPECT_TRUE(found) << caps.dump();

  // Without a preset the agent add hands the kind to install, which knows no such thing.
  r = run_zelk(d.home(), {"publish", "--api", api, "llm", "nosuchmodel"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The error has to name both commands in the chain, so that a user who typed `publish llm` can
  // see which step failed.
  EXPECT_NE(r.err.find("`zelk agent add nosuchmodel` → `zelk install nosuchmodel`"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("not available yet"), std::string::npos) << r.err;
}

// The bridge serves until stopped: the bounded run only needs it to have written its manifest.
TEST(PublishCommand, BrindlexWritesItsBridgeManifestFirst) {
  Daemon d;
  // The gateway comes from the environment and must show up in both the description and the
  // endpoint. The exit code is not checked, because the run is expected to be cut off by its limit
  // of 10.
  auto r = run_zelk(d.home(), {"publish", "--api", d.url(""), "brindlex"},
                    {"BRINDLEX_GATEWAY=https://gw.example/v1"}, 10);
  const fs::path file = d.state_dir() / "taps" / "local" / "bridges" / "brindlex.toml";
  ASSERT_TRUE(fs::exists(file)) << r.err;
  const json m = toml_of(file);
  EXPECT_EQ(m["meta"]["id"], "brindlex");
  EXPECT_EQ(m["meta"]["kind"], "bridge");
  // No agent was given on the command line, so `pomvick-product` is the default, used here and in
  // `agent_id`.
  EXPECT_EQ(m["meta"]["short"], "Brindlex bridge for agent `pomvick-product`");
  EXPECT_EQ(m["meta"]["description"],
            "Wraps Brindlex agent `pomvick-product` via gateway https://gw.example/v1");
  // `env_keys` lists the name of the variable, not its value, so the token itself stays out of the
  // committed file. The inner braces build an array of one string.
  EXPECT_EQ(m["bridge"], json({{"brindlex_endpoint", "https://gw.example/v1"},
                               {"agent_id", "pomvick-product"},
                               {"env_keys", {"BRINDLEX_TOKEN"}}}));
}

// ---- profile ---------------------------------------------------------------------------------

struct Profiles {
  // Each instance has a home of its own, and each `run` is a separate process, so `profiles.json`
  // is what carries state from one call to the next.
  test::TempDir home;
  fs::path file() const { return home.path() / ".zelk" / "profiles.json"; }
  test::ProcessOutput run(std::vector<std::string> args,
                          const std::vector<std::string>& env = {}) const {
    // `args` is taken by value, so the insertion does not change the caller's list.
    args.insert(args.begin(), "profile");
    return run_zelk(home.path(), args, env);
  }
};

// Every step builds on the file left by the step before, so moving one changes the output expected
// later.
TEST(ProfileCommand, AddListShowRemove) {
  Profiles p;
  auto r = p.run({"list"});
  // No file exists yet, and that is treated as an empty list rather than an error.
  EXPECT_EQ(r.out, "(none) — run `zelk profile add <kind> --bin <path>` to add one\n");

  // Five `--env` forms in one call. The name in ` K =v=w` is trimmed to `K`, and the later
  // `K=last` replaces its value. `=empty-name` is stored under the empty name, `novalue` is
  // skipped with a warning because no such variable is set, and `MY_TOKEN` takes its value from
  // the environment. Three variables remain.
  r = p.run({"add", "claude", "--bin", "/nonexistent/claude", "--env", " K =v=w", "--env",
             "=empty-name", "--env", "novalue", "--env", "MY_TOKEN", "--env", "K=last"},
            {"MY_TOKEN=from-environment"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A missing binary is only a warning: the exit code is still 0 and the profile is saved.
  EXPECT_EQ(r.err,
            "⚠ bin path does not exist on the filesystem: /nonexistent/claude\n"
            "  (Writing it anyway; Ctrl-C to skip this add.)\n"
            "⚠ --env expects KEY=VAL, skipping: novalue\n");
  EXPECT_EQ(
      r.out,
      "✓ profile `claude` → /nonexistent/claude\n"
      "  `zelk agent add claude` will now use this absolute path, ignoring the shell PATH.\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.file().c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write the file, since it can
  // hold tokens in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(daemon_test::slurp(p.file())),
            json::parse(R"({"claude":{"bin":"/nonexistent/claude",
                "env":{"":"empty-name","K":"last","MY_TOKEN":"from-environment"}}})"));

  ASSERT_EQ(p.run({"add", "a-very-long-driver-name", "--bin", "/bin/sh"}).exit_code, 0);
  // `/tmp` exists, so adding it gives no warning, yet the listing below marks it ✗: that mark
  // demands more than existence.
  ASSERT_EQ(p.run({"add", "dir", "--bin", "/tmp"}).err, "");
  r = p.run({"ls"});
  // Rows are sorted by name, not by the order of adding. Names are padded to 14 columns plus a
  // space, and a longer one is printed in full and pushes its path to the right. `env=3` counts
  // the variables and is omitted when there are none.
  EXPECT_EQ(r.out,
            "Configured profiles (~/.zelk/profiles.json):\n"
            "  ✓ a-very-long-driver-name /bin/sh\n"
            "  ✗ claude         /nonexistent/claude  env=3\n"
            "  ✗ dir            /tmp\n");

  // Secret-looking values are masked; others shown as stored.
  r = p.run({"show", "claude"});
  // Masking affects the display only; the file was shown above to hold the real value of
  // `MY_TOKEN`.
  EXPECT_EQ(r.out,
            "{\n  \"bin\": \"/nonexistent/claude\",\n  \"env\": {\n    \"\": "
            "\"empty-name\",\n    \"K\": \"last\",\n    \"MY_TOKEN\": \"********\"\n  }\n}\n");
  EXPECT_EQ(p.run({"show", "dir"}).out, "{\n  \"bin\": \"/tmp\"\n}\n");
  r = p.run({"show", "nope"});
  // An unknown name is an error for `show`, but `rm` below treats it as nothing to do and exits
  // with 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no such profile: nope\n");
  EXPECT_EQ(r.out, "");

  // Re-adding replaces the whole profile, variables included.
  ASSERT_EQ(p.run({"add", "claude", "--bin", "/bin/sh"}).exit_code, 0);
  // Comparing the whole object proves that the old `env` is gone and not merged into the new
  // profile.
  EXPECT_EQ(json::parse(daemon_test::slurp(p.file()))["claude"], json({{"bin", "/bin/sh"}}));

  const auto before = daemon_test::slurp(p.file());
  r = p.run({"rm", "nope"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "(no such profile: nope)\n");
  // The comparison is on the raw text, so even a rewrite with different formatting would fail.
  EXPECT_EQ(daemon_test::slurp(p.file()), before);
  r = p.run({"remove", "claude"});
  EXPECT_EQ(r.out, "✓ removed claude\n");
  EXPECT_FALSE(json::parse(daemon_test::slurp(p.file())).contains("claude"));
}

TEST(ProfileCommand, AMalformedFileIsReadAsEmptyAndNeverOverwritten) {
  Profiles p;
  // The outer brace is never closed, so this is a syntax error and not just a profile with a wrong
  // type.
  put(p.file(), "{\"claude\": {\"bin\": 1}");
  // Listing tolerates the damage because it writes nothing. The commands below would have to save
  // the file again, which would destroy what the user had in it, so they must stop with an error.
  EXPECT_EQ(p.run({"list"}).out,
            "(none) — run `zelk profile add <kind> --bin <path>` to add one\n");
  // The first element spells out its type because the loop deduces the list's element type from
  // it; nested braces alone have none.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"add", "x", "--bin", "/bin/sh"}, {"remove", "claude"}}) {
    auto r = p.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The path is checked, but the parser's own explanation after it is left open.
    EXPECT_NE(r.err.find("Error: parse " + p.file().string() + ": "), std::string::npos) << r.err;
    EXPECT_EQ(daemon_test::slurp(p.file()), "{\"claude\": {\"bin\": 1}");
  }
}

}  // namespace
}  // namespace zelk::publish_cmd_test
