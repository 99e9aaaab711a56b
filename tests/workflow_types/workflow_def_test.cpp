/*
 * Checks workflow definitions from two sides: how they are read and written, and how their
 * dependency graph is judged. The codec tests compare parsed definitions with ones built in place,
 * so the default member values of the structs and the defaults of the readers must agree. The
 * validation test builds definitions directly, without a codec, and expects either an execution
 * order of node ids or a message that tells why the graph was refused.
 */
#include "workflow_types/workflow_def.h"

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::workflow_types::spec {
namespace {

TEST(WorkflowDef, AbsentMembersTakeTheirDefaults) {
  const std::string text = R"({"name":"w","nodes":[{"id":"a","role":"writer","input":"x"}]})";
  // The members left out here come from the struct's own initializers, so the comparison ties
  // those to what the readers fill in.
  NodeDef node{"a", "writer", "x"};
  WorkflowDef want{"w", "", {}, {node}};
  auto json = codec::from_json<WorkflowDef>(text);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, want);
  EXPECT_TRUE(json->nodes[0].critical);
  auto value = codec::from_value<WorkflowDef>(codec::from_json<nlohmann::json>(text).value());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, want);
  // Writing spells out the defaults that were absent on reading, apart from the two unset
  // optionals, which stay out.
  EXPECT_EQ(
      codec::to_json(want),
      R"({"name":"w","description":"","inputs":[],"nodes":[{"id":"a","role":"writer","input":"x","deps":[],"different_from":[],"critical":true}]})");
  auto input = codec::from_json<InputDef>(R"({"name":"topic"})");
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->required);
}

TEST(WorkflowDef, NumbersAndArrays) {
  auto node = codec::from_json<NodeDef>(
      R"({"id":"a","role":"r","input":"i","min_similarity":1,"timeout_secs":null,"critical":false})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->min_similarity, 1.0f);
  EXPECT_FALSE(node->timeout_secs);
  EXPECT_FALSE(node->critical);
  NodeDef with{"a", "r", "i", {}, {}, 0.7f, 30};
  EXPECT_NE(codec::to_json(with).find(R"("min_similarity":0.7,"timeout_secs":30)"),
            std::string::npos);
  auto cbor = codec::to_cbor(with);
  // The first byte is the map head with its member count: eight when both optionals are set, six
  // when neither is.
  EXPECT_EQ(cbor[0], 0xa8);
  EXPECT_EQ(codec::to_cbor(NodeDef{"a", "r", "i"})[0], 0xa6);
  EXPECT_EQ(*codec::from_cbor<NodeDef>(cbor), with);

  EXPECT_TRUE(codec::from_json<WorkflowDef>(R"(["w","",[],[]])"));
  // The nulls hold the places of the two optionals. The eighth element, critical, is absent and
  // takes its default.
  EXPECT_TRUE(codec::from_json<NodeDef>(R"(["a","r","i",[],[],null,null])"));
  struct Case {
    std::string json, error;
  };
  for (const Case& c : {
           Case{R"(["w"])",
                "invalid length 1, expected struct WorkflowDef with 4 elements at line 1 column 5"},
           Case{R"({"name":"w","nodes":[{"id":"a","id":"b"}]})",
                "duplicate field `id` at line 1 column 35"},
           Case{R"({"id":"a","role":"r","input":"i","timeout_secs":-5})",
                "invalid value: integer `-5`, expected u64 at line 1 column 50"},
           Case{R"({"id":"a","role":"r","input":"i","timeout_secs":2.5})",
                "invalid type: floating point `2.5`, expected u64 at line 1 column 51"},
       }) {
    // The reader is chosen from the text: an array or an object that mentions "nodes" is read as a
    // workflow, anything else as a single node. A new row has to fit this rule. The repeated id is
    // reported even though role and input are missing too, because it is met before the object
    // closes.
    std::string message = c.json.front() == '[' || c.json.find("nodes") != std::string::npos
                              ? codec::from_json<WorkflowDef>(c.json).error().message()
                              : codec::from_json<NodeDef>(c.json).error().message();
    EXPECT_EQ(message, c.error) << c.json;
  }
  auto null_description =
      codec::from_json<WorkflowDef>(R"({"name":"w","description":null,"nodes":[]})");
  EXPECT_FALSE(null_description);
}

}  // namespace
}  // namespace zelk::workflow_types::spec

namespace zelk::workflow_types::spec {
namespace {

TEST(WorkflowDefValidate, OrdersAndRefusals) {
  // Role and input stay empty, which validation does not object to.
  auto n = [](std::string id, std::vector<std::string> deps = {}) {
    NodeDef d;
    d.id = std::move(id);
    d.deps = std::move(deps);
    return d;
  };
  struct Case {
    std::vector<NodeDef> nodes;
    std::string want;  // the order joined by ",", or the message after "!"
  };
  // The order is exact, not just any valid one. Nodes ready at the start come out in reverse, and
  // nodes freed by the same dependency come in definition order: r and s give "s,r", then p and q
  // follow. Repeated ids are reported before unknown dependencies, a node that depends on itself
  // counts as a cycle, and a dependency listed twice does no harm. Ids are compared exactly, so
  // "a" and "a " differ.
  const std::vector<Case> cases = {
      {{}, ""},
      {{n("a"), n("b"), n("c")}, "c,b,a"},
      {{n("c", {"a", "b"}), n("a"), n("d", {"a"}), n("b")}, "b,a,c,d"},
      {{n("r"), n("s"), n("p", {"r"}), n("q", {"r"})}, "s,r,p,q"},
      {{n("x"), n("x"), n("y", {"nope"})}, "!duplicate node id: x"},
      {{n("a", {"b", "zz"}), n("b")}, "!node a depends on unknown id zz"},
      {{n("a", {"zz", "yy"})}, "!node a depends on unknown id zz"},
      {{n("a", {"a"})}, "!workflow has a dependency cycle"},
      {{n("a", {"b"}), n("b", {"a"})}, "!workflow has a dependency cycle"},
      {{n("a"), n("b", {"a", "a"})}, "a,b"},
      {{n("A"), n("a"), n("a ")}, "a ,a,A"},
  };
  for (const auto& c : cases) {
    WorkflowDef def;
    def.name = "w";
    def.nodes = c.nodes;
    auto r = validate(def);
    if (c.want.starts_with("!")) {
      ASSERT_TRUE(std::holds_alternative<SpecError>(r)) << c.want;
      EXPECT_EQ(std::get<SpecError>(r).message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(r)) << c.want;
      std::string joined;
      // The comma is added once there is text before it, so an empty workflow joins to the empty
      // string its row expects.
      for (const auto& id : std::get<std::vector<std::string>>(r))
        joined += (joined.empty() ? "" : ",") + id;
      EXPECT_EQ(joined, c.want);
    }
  }
}

}  // namespace
}  // namespace zelk::workflow_types::spec
