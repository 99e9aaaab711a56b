#include "workflow_types/workflow_def.h"

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::workflow_types::spec {
namespace {

TEST(WorkflowDef, AbsentMembersTakeTheirDefaults) {
  const std::string text = R"({"name":"w","nodes":[{"id":"a","role":"writer","input":"x"}]})";
  NodeDef node{"a", "writer", "x"};
  WorkflowDef want{"w", "", {}, {node}};
  auto json = codec::from_json<WorkflowDef>(text);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, want);
  EXPECT_TRUE(json->nodes[0].critical);
  auto value = codec::from_value<WorkflowDef>(codec::from_json<nlohmann::json>(text).value());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, want);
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
  EXPECT_EQ(cbor[0], 0xa8);
  EXPECT_EQ(codec::to_cbor(NodeDef{"a", "r", "i"})[0], 0xa6);
  EXPECT_EQ(*codec::from_cbor<NodeDef>(cbor), with);

  EXPECT_TRUE(codec::from_json<WorkflowDef>(R"(["w","",[],[]])"));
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
