// Workflow definitions in YAML files and in the TOML of a manifest's [workflow] table.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec/toml.h"
#include "codec/yaml.h"
#include "workflow_types/workflow_def.h"
#include "workflow_types/workflow_def_error.h"

namespace zelk::workflow_types::spec {
namespace {

// Checks how workflow definitions are written to YAML and read from YAML, JSON and TOML, and how
// SpecError prints. Writing is compared byte for byte and then read back. Reading is checked by
// comparing whole definitions that came in through different notations, and failures by their
// message text, which carries the path of the offending value, such as nodes[0].timeout_secs. The
// bare node below has just the three texts, with the value the readers give for each absent field,
// so it serves both as input to the writer and as the expected result of a minimal node.
const NodeDef kBareNode{"a", "writer", "x", {}, {}, std::nullopt, std::nullopt, true};

// Pins the exact text, so a change in field order, quoting or indentation fails here. The unset
// min_similarity leaves no line at all, while empty lists and the empty description are still
// written out.
TEST(WorkflowDefYaml, WrittenLayout) {
  WorkflowDef def{"flow", "", {}, {kBareNode}};
  def.nodes[0].timeout_secs = 30;
  auto text = codec::to_yaml(def);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "name: flow\n"
            "description: ''\n"
            "inputs: []\n"
            "nodes:\n"
            "- id: a\n"
            "  role: writer\n"
            "  input: x\n"
            "  deps: []\n"
            "  different_from: []\n"
            "  timeout_secs: 30\n"
            "  critical: true\n");

  def.inputs = {{"topic", "what about", true}};
  // A text with a newline inside comes out as a block; the `|-` form marks that it has no newline
  // at its end, so reading adds none.
  def.nodes[0].input = "line one\nline two";
  // Written bare, these could be read as a boolean, numbers, a null or nothing, so the writer must
  // quote each one for it to come back as a string.
  def.nodes[0].deps = {"true", "007", "1e3", "0x1F", "~", ""};
  // The float nearest 0.85 is about 0.850000024 when widened to double; the expected text has the
  // short form 0.85, which still reads back to the same float.
  def.nodes[0].min_similarity = 0.85f;
  // Both nodes now have the id "a" and the deps name no existing node, yet the round trip must
  // succeed: the codec does not check the graph.
  def.nodes.push_back(kBareNode);
  // Infinity has its own YAML spelling, and unlike NaN it equals itself, so the comparison after
  // reading back still works.
  def.nodes[1].min_similarity = -std::numeric_limits<float>::infinity();
  text = codec::to_yaml(def);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "name: flow\n"
            "description: ''\n"
            "inputs:\n"
            "- name: topic\n"
            "  description: what about\n"
            "  required: true\n"
            "nodes:\n"
            "- id: a\n"
            "  role: writer\n"
            "  input: |-\n"
            "    line one\n"
            "    line two\n"
            "  deps:\n"
            "  - 'true'\n"
            "  - '007'\n"
            "  - '1e3'\n"
            "  - '0x1F'\n"
            "  - '~'\n"
            "  - ''\n"
            "  different_from: []\n"
            "  min_similarity: 0.85\n"
            "  timeout_secs: 30\n"
            "  critical: true\n"
            "- id: a\n"
            "  role: writer\n"
            "  input: x\n"
            "  deps: []\n"
            "  different_from: []\n"
            "  min_similarity: -.inf\n"
            "  critical: true\n");
  auto back = codec::from_yaml<WorkflowDef>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, def);
}

TEST(WorkflowDefYaml, YamlAndJsonGiveTheSameDefinition) {
  // Each notation here has a counterpart in the JSON below: 0x3C is 3 * 16 + 12 = 60, the `|`
  // block keeps its final newline, and different_from with nothing after the colon equals leaving
  // the field out.
  const char* yaml = R"(name: research
description: Find and summarise
inputs:
  - name: topic
    required: true
  - name: depth
nodes:
  - id: search
    role: web researcher
    input: "Find sources on {{input.topic}}"
    timeout_secs: 0x3C
  - id: summary
    role: writer
    input: |
      Summarise:
      {{node.search.text}}
    deps: [search]
    different_from:
    min_similarity: 0.8
    critical: false
)";
  const char* json = R"({"name":"research","description":"Find and summarise",
    "inputs":[{"name":"topic","required":true},{"name":"depth"}],
    "nodes":[{"id":"search","role":"web researcher","input":"Find sources on {{input.topic}}",
              "timeout_secs":60},
             {"id":"summary","role":"writer","input":"Summarise:\n{{node.search.text}}\n",
              "deps":["search"],"min_similarity":0.8,"critical":false}]})";
  auto from_yaml = codec::from_yaml<WorkflowDef>(yaml);
  ASSERT_TRUE(from_yaml) << from_yaml.error().message();
  auto from_json = codec::from_json<WorkflowDef>(json);
  ASSERT_TRUE(from_json) << from_json.error().message();
  EXPECT_EQ(*from_yaml, *from_json);
  EXPECT_EQ(from_yaml->nodes[0].timeout_secs, 60u);
  EXPECT_FALSE(from_yaml->inputs[1].required);
  EXPECT_TRUE(from_yaml->nodes[0].critical);
}

TEST(WorkflowDefYaml, ReadingRules) {
  // The text stops inside the first node, so a case indented by two spaces adds a field to
  // nodes[0], while one starting with "- " opens nodes[1].
  const std::string head = "name: w\nnodes:\n- id: a\n  role: writer\n  input: x\n";
  struct Case {
    std::string more;
    const char* error;  // nullptr: reads
  };
  // An empty value and `~` differ for a list: the first reads as the default, the second is a null
  // and is refused. For the optional timeout, `~` simply means unset. `yes`, 030 and a quoted '30'
  // all count as strings, so they fit neither a boolean nor a number.
  const Case cases[] = {
      {"  deps:\n", nullptr},
      {"  timeout_secs: ~\n", nullptr},
      {"  critical: yes\n", "nodes[0].critical: invalid type: string \"yes\", expected a boolean"},
      {"  deps: ~\n", "nodes[0].deps: invalid type: null, expected a sequence"},
      {"  timeout_secs: 030\n",
       "nodes[0].timeout_secs: invalid type: string \"030\", expected u64"},
      {"  timeout_secs: '30'\n",
       "nodes[0].timeout_secs: invalid type: string \"30\", expected u64"},
      {"  timeout_secs: -1\n", "nodes[0].timeout_secs: invalid value: integer `-1`, expected u64"},
      {"- [b, r, i]\n", "nodes[1]: invalid type: sequence, expected struct NodeDef"},
      {"- role: r\n", "nodes[1]: missing field `id`"},
  };
  for (const Case& c : cases) {
    auto def = codec::from_yaml<WorkflowDef>(head + c.more);
    if (!c.error) {
      ASSERT_TRUE(def) << c.more << def.error().message();
      EXPECT_EQ(def->nodes[0], kBareNode);
      continue;
    }
    ASSERT_FALSE(def) << c.more;
    // rfind with start position 0 can match just at the beginning, so this is a prefix test and
    // the message may go on after the expected part.
    EXPECT_EQ(def.error().message().rfind(c.error, 0), 0u) << def.error().message();
  }
  auto tilde = codec::from_yaml<WorkflowDef>("name: w\ndescription: ~\nnodes: []\n");
  ASSERT_TRUE(tilde) << tilde.error().message();
  // A text field takes the tilde literally, unlike the optional timeout above.
  EXPECT_EQ(tilde->description, "~");
  // Keys are matched by case, so `Name` does not supply `name`.
  EXPECT_EQ(codec::from_yaml<WorkflowDef>("Name: w\nnodes: []\n").error().message(),
            "missing field `name` at line 1 column 1");
  EXPECT_EQ(codec::from_yaml<WorkflowDef>("").error().message(), "EOF while parsing a value");
}

TEST(WorkflowDefToml, ArraysOfTablesAndInlineArraysReadAlike) {
  // The first node gives min_similarity as the integer 1, which must be accepted for a float field
  // and read as 1.0; the second leaves out the timeout.
  auto tables = codec::from_toml<WorkflowDef>(R"(name = "flow"
description = "d"

[[inputs]]
name = "topic"
required = true

[[nodes]]
id = "a"
role = "writer"
input = "x"
min_similarity = 1
timeout_secs = 30

[[nodes]]
id = "b"
role = "critic"
input = "y"
deps = ["a"]
min_similarity = 0.85
critical = false
)");
  ASSERT_TRUE(tables) << tables.error().message();
  auto inline_form = codec::from_toml<WorkflowDef>(
      "name = \"flow\"\ndescription = \"d\"\ninputs = [{ name = \"topic\", required = true }]\n"
      "nodes = [\n  { id = \"a\", role = \"writer\", input = \"x\", min_similarity = 1, "
      "timeout_secs = 30 },\n  { id = \"b\", role = \"critic\", input = \"y\", deps = [\"a\"], "
      "min_similarity = 0.85, critical = false },\n]\n");
  ASSERT_TRUE(inline_form) << inline_form.error().message();
  EXPECT_EQ(*inline_form, *tables);
  EXPECT_EQ(tables->nodes[0].min_similarity, 1.0f);
  EXPECT_EQ(tables->nodes[1].min_similarity, 0.85f);
  EXPECT_FALSE(tables->nodes[1].critical);
  EXPECT_TRUE(tables->nodes[0].critical);
  EXPECT_EQ(tables->inputs[0], (InputDef{"topic", "", true}));

  // Positional nodes and inputs; elements beyond the last member are ignored.
  auto positional = codec::from_toml<WorkflowDef>(
      "name = \"w\"\ninputs = [[\"q\"]]\n"
      "nodes = [[\"c\", \"r\", \"i\", [], [\"p\"], 0.5, 5, false, \"ignored\"], [\"d\", \"r\", "
      "\"i\"]]\n");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->inputs[0], (InputDef{"q", "", false}));
  // Array elements fill the members in declaration order: "p" lands in different_from because the
  // empty array before it took the place of deps, and the ninth element is dropped.
  EXPECT_EQ(positional->nodes[0], (NodeDef{"c", "r", "i", {}, {"p"}, 0.5f, 5, false}));
  // Three elements are enough, since the members after input have defaults; an array of two is
  // refused in the failure cases below.
  EXPECT_EQ(positional->nodes[1],
            (NodeDef{"d", "r", "i", {}, {}, std::nullopt, std::nullopt, true}));
}

TEST(WorkflowDefToml, ReadingFailures) {
  const std::string head = "name = \"w\"\n";
  struct Case {
    std::string more;
    const char* error;
  };
  const Case cases[] = {
      {"", "TOML parse error at line 1, column 1: missing field `nodes`"},
      {"nodes = [\"a\"]\n",
       "TOML parse error at line 2, column 10: nodes[0]: invalid type: string \"a\", expected "
       "struct NodeDef"},
      {"nodes = [1979-05-27]\n",
       "TOML parse error at line 2, column 10: nodes[0]: missing field `id`"},
      {"[nodes]\nid = \"a\"\n",
       "TOML parse error at line 2, column 1: nodes: invalid type: map, expected a sequence"},
      {"[[nodes]]\nid = \"a\"\nrole = \"r\"\ninput = \"i\"\ntimeout_secs = -1\n",
       "TOML parse error at line 6, column 16: nodes[0].timeout_secs: invalid value: integer "
       "`-1`, expected u64"},
      {"[[nodes]]\nid = \"a\"\nrole = \"r\"\ninput = \"i\"\ntimeout_secs = 30.0\n",
       "TOML parse error at line 6, column 16: nodes[0].timeout_secs: invalid type: floating "
       "point `30.0`, expected u64"},
      {"[[nodes]]\nid = \"a\"\ninput = \"i\"\n",
       "TOML parse error at line 2, column 1: nodes[0]: missing field `role`"},
      {"nodes = [[\"a\", \"r\"]]\n",
       "TOML parse error at line 2, column 10: nodes[0]: invalid length 2, expected struct "
       "NodeDef with 8 elements"},
      {"inputs = [[]]\nnodes = []\n",
       "TOML parse error at line 2, column 11: inputs[0]: invalid length 0, expected struct "
       "InputDef with 3 elements"},
  };
  for (const Case& c : cases) {
    auto def = codec::from_toml<WorkflowDef>(head + c.more);
    ASSERT_FALSE(def) << c.more;
    // Unlike the YAML cases, the whole message must match, position included.
    EXPECT_EQ(def.error().message(), c.error) << c.more;
  }
}

TEST(SpecError, MessagesAndDiagnosticForm) {
  const SpecError dup{SpecError::DuplicateNode{"a"}};
  // The quote inside the id shows the difference between the forms: message() inserts ids as they
  // are, debug() puts them in quotes and escapes them.
  const SpecError dep{SpecError::UnknownDep{"b", "x\"y"}};
  const SpecError cycle{SpecError::Cycle{}};
  EXPECT_EQ(dup.message(), "duplicate node id: a");
  EXPECT_EQ(dep.message(), "node b depends on unknown id x\"y");
  EXPECT_EQ(cycle.message(), "workflow has a dependency cycle");
  EXPECT_EQ(dup.debug(), "DuplicateNode(\"a\")");
  EXPECT_EQ(dep.debug(), "UnknownDep { node: \"b\", dep: \"x\\\"y\" }");
  EXPECT_EQ(cycle.debug(), "Cycle");
  // With true, debug() spreads the payload over lines, indented by four spaces and with a comma
  // after the last item too.
  EXPECT_EQ(dup.debug(true), "DuplicateNode(\n    \"a\",\n)");
  EXPECT_EQ(dep.debug(true), "UnknownDep {\n    node: \"b\",\n    dep: \"x\\\"y\",\n}");
}

}  // namespace
}  // namespace zelk::workflow_types::spec
