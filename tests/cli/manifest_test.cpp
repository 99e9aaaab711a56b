// Capability manifests: the section readers and the TOML writer of the tap publisher.
#include "cli/manifest.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec/toml.h"

namespace zelk::cli::manifest {
namespace {

using workflow_types::spec::InputDef;
using workflow_types::spec::NodeDef;
using workflow_types::spec::WorkflowDef;

// Hands back the result unchecked, so the tests of good and of malformed manifests can share it.
Result<CapManifest> parse(std::string_view text) {
  return codec::from_toml<CapManifest>(text);
}

// Text for a failed assertion. The error is asked for only when there is one; a manifest that was
// read gives a fixed word instead.
std::string failure(const Result<CapManifest>& r) {
  return r ? std::string("(read)") : r.error().message();
}

// The layout example of the manifest writer, as a file in a tap.
constexpr const char* kExample = R"([meta]
id = "demo"
kind = "tool"

[driver]
cmd = "run"
mode = "stdin"
output = "text"
env_keys = [
    "HOME",
    "PATH",
]

[workflow]
name = "flow"
description = ""
inputs = []

[[workflow.nodes]]
id = "first"
role = "writer"
input = "x"
deps = []
different_from = []
critical = true
)";

TEST(ManifestRead, ExampleManifestReads) {
  auto m = parse(kExample);
  ASSERT_TRUE(m) << failure(m);
  EXPECT_EQ(m->meta.id, "demo");
  // The second field has no key in the example and reads as nullopt.
  EXPECT_EQ(m->driver, (Driver{"run", std::nullopt, "stdin", "text", {"HOME", "PATH"}}));
  ASSERT_TRUE(m->workflow);
  EXPECT_EQ(
      m->workflow->nodes,
      (std::vector<NodeDef>{{"first", "writer", "x", {}, {}, std::nullopt, std::nullopt, true}}));
  // A section missing from the text stays an empty optional. It is not filled with defaults, so
  // callers can tell it from a section that is present but empty.
  EXPECT_FALSE(m->upstream || m->auth || m->security || m->agent || m->bridge || m->tool);
  EXPECT_TRUE(m->models.empty());
}

// The input mixes alternative key spellings with things the reader must pass over: an unknown
// section, the key `default_sandbox_level`, which is no alias, and a `timeout` table in the
// driver.
TEST(ManifestRead, SectionDefaultsAndAliases) {
  auto m = parse(R"(
[meta]
id = "x"
kind = "llm"
[driver]
cmd = "claude -p"
timeout = { any = "thing" }
[security]
networkAccess = "loopback"
sandboxLevel = "L2"
optionalPermissions = ["net"]
default_sandbox_level = "ignored"
[agent]
llm_manifest_id = "claude"
[bridge]
[tool]
mcp_cmd = "srv"
[models]
b = "model-b"
a = "model-a"
[unknown]
anything = 1
)");
  ASSERT_TRUE(m) << failure(m);
  // With no `mode` and `output` in the text the driver gets `stdin-text` and `text-lines`.
  EXPECT_EQ(m->driver, (Driver{"claude -p", std::nullopt, "stdin-text", "text-lines", {}}));
  // networkAccess, sandboxLevel and optionalPermissions land in the same fields as their
  // snake_case names. The value `ignored` must not show up here.
  EXPECT_EQ(m->security, (SecurityManifest{{}, {"net"}, "loopback", std::nullopt, "L2"}));
  EXPECT_EQ(m->agent, (AgentManifest{"claude", std::nullopt, std::nullopt, {}, std::nullopt}));
  // A bare `[bridge]` header is enough to make the section present, with every field at its
  // default. The empty `[security]` below behaves the same way.
  EXPECT_EQ(m->bridge, BridgeManifest{});
  EXPECT_EQ(m->tool->mcp_cmd, "srv");
  EXPECT_EQ(m->models, (std::map<std::string, nlohmann::json>{{"a", "model-a"}, {"b", "model-b"}}));

  auto empty_security = parse("[meta]\nid = \"x\"\nkind = \"tool\"\n[security]\n");
  ASSERT_TRUE(empty_security) << failure(empty_security);
  EXPECT_EQ(empty_security->security, SecurityManifest{});
}

// A section may also be an array whose items fill the fields in order. Missing items at the end
// are allowed where the fields are optional, as in `auth` and `upstream`, and an item beyond the
// last field is dropped, as the sixth one of `bridge`.
TEST(ManifestRead, PositionalSectionsAndKeptValues) {
  auto m = parse(R"(meta = { id = "x", kind = "tool" }
auth = ["apikey"]
upstream = []
bridge = ["https://gw", "h", "m", "a", ["K"], "ignored"]
)");
  ASSERT_TRUE(m) << failure(m);
  EXPECT_EQ(m->meta.id, "x");
  EXPECT_EQ(m->auth, (Auth{"apikey", std::nullopt, std::nullopt}));
  EXPECT_EQ(m->upstream, Upstream{});
  EXPECT_EQ(m->bridge->env_keys, std::vector<std::string>{"K"});

  auto source = parse(
      "[meta]\nid = \"x\"\nkind = \"llm\"\n[auth]\nmode = \"oauth\"\nsource = { file = "
      "\"~/.creds\", "
      "ttl = 30, since = 2024-05-01T08:00:00Z }\n");
  ASSERT_TRUE(source) << failure(source);
  // The source has no fixed shape and is kept as JSON. JSON has no date-time, so that value
  // becomes an object with one special key, which keeps it apart from an ordinary string.
  EXPECT_EQ(*source->auth->source,
            (nlohmann::json{{"file", "~/.creds"},
                            {"ttl", 30},
                            {"since", {{codec::kTomlDatetimeKey, "2024-05-01T08:00:00Z"}}}}));
}

TEST(ManifestRead, MalformedManifests) {
  struct Case {
    const char* text;
    // Null for the repeated `id` key, where the check covers just the start of the message, up to
    // the line number. For the other cases the whole message must match. A field given under two
    // of its spellings is also a duplicate, reported under its main name: sandboxLevel with
    // defaultSandbox gives `default_sandbox`.
    const char* error;
  };
  const Case cases[] = {
      {"", "TOML parse error at line 1, column 1: missing field `meta`"},
      {"[driver]\ncmd = \"x\"\n", "TOML parse error at line 1, column 1: missing field `meta`"},
      {"[meta]\nkind = \"tool\"\n",
       "TOML parse error at line 1, column 1: meta: missing field `id`"},
      {"[meta]\nid = \"x\"\nkind = \"tool\"\nversion = 1\n",
       "TOML parse error at line 4, column 11: meta.version: invalid type: integer `1`, expected "
       "a string"},
      {"[meta]\nid = \"x\"\nkind = \"tool\"\nvector_f32 = [0.1, 0.2]\n",
       "TOML parse error at line 4, column 14: meta.vector_f32: invalid type: sequence, expected "
       "a string"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[driver]\nbin = \"b\"\n",
       "TOML parse error at line 2, column 1: driver: missing field `cmd`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[driver]\ncmd = \"c\"\nenv_keys = \"HOME\"\n",
       "TOML parse error at line 4, column 12: driver.env_keys: invalid type: string \"HOME\", "
       "expected a sequence"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[agent]\nmodel = \"m\"\n",
       "TOML parse error at line 2, column 1: agent: missing field `llm`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[agent]\nllm = \"a\"\nllm_manifest_id = \"b\"\n",
       "TOML parse error at line 2, column 1: agent: duplicate field `llm`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[security]\nnetwork_access = "
       "\"none\"\nnetworkAccess = \"public\"\n",
       "TOML parse error at line 2, column 1: security: duplicate field `network_access`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[security]\nsandboxLevel = \"L1\"\ndefaultSandbox "
       "= \"L2\"\n",
       "TOML parse error at line 2, column 1: security: duplicate field `default_sandbox`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[security]\nfileAccess = \"none\"\nfile_access = "
       "\"host\"\n",
       "TOML parse error at line 2, column 1: security: duplicate field `file_access`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[security]\noptional_permissions = "
       "[]\noptionalPermissions = []\n",
       "TOML parse error at line 2, column 1: security: duplicate field `optional_permissions`"},
      {"meta = { id = \"x\", kind = \"tool\" }\nmodels = [\"a\"]\n",
       "TOML parse error at line 2, column 10: models: invalid type: sequence, expected a map"},
      {"meta = { id = \"x\", kind = \"tool\" }\nauth = []\n",
       "TOML parse error at line 2, column 8: auth: invalid length 0, expected struct Auth with 3 "
       "elements"},
      {"meta = { id = \"x\", kind = \"tool\" }\nupstream = \"https://api\"\n",
       "TOML parse error at line 2, column 12: upstream: invalid type: string \"https://api\", "
       "expected struct Upstream"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[workflow]\nname = \"w\"\n",
       "TOML parse error at line 2, column 1: workflow: missing field `nodes`"},
      {"meta = { id = \"x\", kind = \"tool\" }\n[workflow]\nname = \"w\"\n[[workflow.nodes]]\nid = "
       "\"a\"\nrole = \"r\"\n"
       "input = \"i\"\ntimeout_secs = -1\n",
       "TOML parse error at line 8, column 16: workflow.nodes[0].timeout_secs: invalid value: "
       "integer `-1`, expected u64"},
      {"[meta]\nid = \"x\"\nid = \"y\"\n", nullptr},
  };
  for (const Case& c : cases) {
    auto m = parse(c.text);
    // Stops the test if the text was read after all, since the lines below take the error out of
    // the result.
    ASSERT_FALSE(m) << c.text;
    if (c.error)
      EXPECT_EQ(m.error().message(), c.error) << c.text;
    else
      EXPECT_EQ(m.error().message().rfind("TOML parse error at line 3, column ", 0), 0u)
          << m.error().message();
  }
}

// Writes the manifest that the first read test expects and compares it byte for byte with the same
// example text, so reader and writer are held to one layout. Reading it back must give an equal
// manifest.
TEST(ManifestWrite, ExampleLayout) {
  CapManifest m;
  m.meta.id = "demo";
  m.meta.kind = protocol::ManifestKind::tool;
  m.driver = Driver{"run", std::nullopt, "stdin", "text", {"HOME", "PATH"}};
  m.workflow = WorkflowDef{
      "flow", "", {}, {{"first", "writer", "x", {}, {}, std::nullopt, std::nullopt, true}}};
  auto text = codec::to_toml(m);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kExample);
  auto back = parse(*text);
  ASSERT_TRUE(back) << failure(back);
  EXPECT_EQ(*back, m);
}

// Starts from a manifest with just an id. The kind is written even though it was never set, with
// its default `llm`, while absent sections and the empty models map leave no trace.
TEST(ManifestWrite, KeysLeftOutAndListLayouts) {
  CapManifest m;
  m.meta.id = "x";
  auto only_meta = codec::to_toml(m);
  ASSERT_TRUE(only_meta);
  EXPECT_EQ(*only_meta, "[meta]\nid = \"x\"\nkind = \"llm\"\n");

  m.driver = Driver{"c", std::nullopt, "stdin-text", "text-lines", {}};
  // Present but empty sections are written as bare headers. Without the header they would read
  // back as absent.
  m.bridge = BridgeManifest{};
  m.upstream = Upstream{};
  // The entries come out sorted by key, whatever order they are given in. The key `gpt-4.1` must
  // be quoted, because a bare dot would split it into two keys.
  m.models = {{"b", "2"}, {"a", "1"}, {"gpt-4.1", "x"}};  // texts stay texts
  auto text = codec::to_toml(m);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "[meta]\nid = \"x\"\nkind = \"llm\"\n\n[upstream]\n\n"
            "[driver]\ncmd = \"c\"\nmode = \"stdin-text\"\noutput = \"text-lines\"\n\n"
            "[models]\na = \"1\"\nb = \"2\"\n\"gpt-4.1\" = \"x\"\n\n[bridge]\n");
  // A list of one item stays on one line, whereas the two items in the example above are written
  // one per line. While the list was empty, the key was left out.
  m.driver->env_keys = {"A"};
  text = codec::to_toml(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("output = \"text-lines\"\nenv_keys = [\"A\"]\n"), std::string::npos);
}

TEST(ManifestWrite, EveryTableAndTheWorkflowNumbers) {
  CapManifest m;
  // The description contains a newline and is written between triple quotes. TOML drops the
  // newline right after the opening quotes, so the text reads back unchanged.
  m.meta = {"full",
            protocol::ManifestKind::workflow,
            "Short",
            "Full",
            "Line one\nline two",
            "1.2.0",
            "sig",
            "openai-compat",
            "AAA="};
  m.upstream = Upstream{"https://api", "Authorization: Bearer {token}"};
  // The nested object becomes a table of its own after the plain keys of `[auth]`. Its keys are
  // sorted, so `n` comes before `path`.
  m.auth = Auth{"apikey", "KEY", nlohmann::json{{"path", "/p"}, {"n", 2}}};
  // The empty second list is left out of the text, unlike the empty `deps` and `different_from`
  // lists of a workflow node, which are written as `[]`.
  m.security = SecurityManifest{{"fs"}, {}, "loopback", "workspace", "L1"};
  m.workflow = WorkflowDef{"flow", "d", {{"a", "", true}, {"b", "bee", false}}, {}};
  // The float 0.7f is not exactly 0.7. Widened to a double it is written as 0.699999988079071,
  // which reads back as the same float.
  m.workflow->nodes.push_back({"n", "r", "i", {"m"}, {"p"}, 0.7f, 30, false});
  // Covers a similarity that is not a number, written as `nan`, and a missing timeout, whose key
  // is left out.
  m.workflow->nodes.push_back(
      {"m", "r", "i", {}, {}, std::numeric_limits<float>::quiet_NaN(), std::nullopt, true});
  m.agent = AgentManifest{"claude", "Be brief.", std::nullopt, {"read", "write"}, "opus"};
  m.tool = ToolManifest{"srv", std::nullopt, std::nullopt, "stdio", std::nullopt};
  auto text = codec::to_toml(m);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"([meta]
id = "full"
kind = "workflow"
short = "Short"
display = "Full"
description = """
Line one
line two"""
version = "1.2.0"
signature = "sig"
protocol = "openai-compat"
vector_f32 = "AAA="

[upstream]
endpoint = "https://api"
auth_header = "Authorization: Bearer {token}"

[auth]
mode = "apikey"
env_var = "KEY"

[auth.source]
n = 2
path = "/p"

[security]
permissions = ["fs"]
network_access = "loopback"
file_access = "workspace"
default_sandbox = "L1"

[workflow]
name = "flow"
description = "d"

[[workflow.inputs]]
name = "a"
description = ""
required = true

[[workflow.inputs]]
name = "b"
description = "bee"
required = false

[[workflow.nodes]]
id = "n"
role = "r"
input = "i"
deps = ["m"]
different_from = ["p"]
min_similarity = 0.699999988079071
timeout_secs = 30
critical = false

[[workflow.nodes]]
id = "m"
role = "r"
input = "i"
deps = []
different_from = []
min_similarity = nan
critical = true

[agent]
llm = "claude"
system_prompt = "Be brief."
tools_whitelist = [
    "read",
    "write",
]
model = "opus"

[tool]
mcp_cmd = "srv"
mode = "stdio"
)");
  // Read back through the TOML reader, every value is what was written.
  auto back = parse(*text);
  ASSERT_TRUE(back) << failure(back);
  EXPECT_TRUE(std::isnan(*back->workflow->nodes[1].min_similarity));
  // NaN is not equal to itself, so the comparison below would fail even after a perfect round
  // trip. Once the value has been checked, both sides are set to the same number.
  back->workflow->nodes[1].min_similarity = m.workflow->nodes[1].min_similarity = 0.0f;
  EXPECT_EQ(*back, m);
}

// TOML integers are signed 64-bit here while the timeout is unsigned, so the upper half of its
// range cannot be written. The limit is 2^63 - 1 = 9223372036854775807, and one more must give an
// error and no text.
TEST(ManifestWrite, TimeoutBeyondTomlIntegersFails) {
  CapManifest m;
  m.meta.id = "x";
  m.workflow = WorkflowDef{"w", "", {}, {{"a", "r", "i", {}, {}, 1.0f, 0, true}}};
  m.workflow->nodes[0].timeout_secs = 9223372036854775807u;
  auto fits = codec::to_toml(m);
  ASSERT_TRUE(fits) << fits.error().message();
  // The whole number 1 is written as `1.0`, which keeps it a float in TOML.
  EXPECT_NE(fits->find("min_similarity = 1.0\ntimeout_secs = 9223372036854775807\n"),
            std::string::npos);
  m.workflow->nodes[0].timeout_secs = 9223372036854775808u;
  auto too_big = codec::to_toml(m);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "out-of-range value for u64 type");
}

}  // namespace
}  // namespace zelk::cli::manifest

namespace zelk::cli::manifest {
namespace {

// Model values are not limited to strings: integer, table, date-time and mixed list are all kept
// as JSON.
TEST(ManifestRead, ModelsKeepAnyValue) {
  auto m = codec::from_toml<CapManifest>(R"([meta]
id = "x"
kind = "llm"

[models]
z = 2
b = "model-b"
a = { ctx = 200000, tools = true }
when = 1979-05-27T07:32:00Z
list = [1.5, "two"]
)");
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->models) keys.push_back(k);
  // The map is ordered by key, so `z`, the first in the text, comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "list", "when", "z"}));
  EXPECT_EQ(m->models.at("z"), 2);
  EXPECT_EQ(m->models.at("a"), (nlohmann::json{{"ctx", 200000}, {"tools", true}}));
  // The date-time carries its special key here too, which is how the writer can tell it from a
  // string below.
  EXPECT_EQ(m->models.at("when"),
            (nlohmann::json{{codec::kTomlDatetimeKey, "1979-05-27T07:32:00Z"}}));
  // Written back, the date-time is a TOML date-time again and every value reads the same.
  auto text = codec::to_toml(*m);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("when = 1979-05-27T07:32:00Z\n"), std::string::npos) << *text;
  auto back = codec::from_toml<CapManifest>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->models, m->models);
}

TEST(ManifestRead, KindOfTheMeta) {
  // The kind may be a plain string or a table with the kind as its one key and an empty table as
  // the value.
  auto tool_table = codec::from_toml<CapManifest>("[meta]\nid = \"x\"\nkind = { tool = {} }\n");
  ASSERT_TRUE(tool_table) << tool_table.error().message();
  EXPECT_EQ(tool_table->meta.kind, protocol::ManifestKind::tool);
  // In the array form the first two items, id and kind, are sufficient; the remaining fields are
  // optional.
  auto positional = codec::from_toml<CapManifest>("meta = [\"x\", \"tool\"]\n");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->meta.kind, protocol::ManifestKind::tool);
  struct Case {
    const char* text;
    const char* error;
  };
  // Kind names are compared with case, so `LLM` is refused at its value in column 8. An array with
  // the id alone lacks the required kind, and the message gives the full field count of 9, not the
  // 2 that would do.
  for (Case c : {Case{"[meta]\nid = \"x\"\nkind = \"LLM\"\n",
                      "TOML parse error at line 3, column 8: meta.kind: unknown variant `LLM`, "
                      "expected one of "
                      "`llm`, `workflow`, `agent`, `bridge`, `tool`"},
                 Case{"meta = [\"x\"]\n",
                      "TOML parse error at line 1, column 8: meta: invalid length 1, expected "
                      "struct Meta with 9 elements"},
                 Case{"[meta]\nid = \"x\"\n",
                      "TOML parse error at line 1, column 1: meta: missing field `kind`"}}) {
    auto r = codec::from_toml<CapManifest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelk::cli::manifest
