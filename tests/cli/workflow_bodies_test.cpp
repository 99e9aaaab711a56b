// Bodies of the workflow run and compile routes.
#include "cli/api/workflow.h"

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::cli::api::workflow {
namespace {

using workflow_types::spec::NodeDef;

// An unset spec or name is left out of the body, while inputs is written even when empty.
TEST(WfRunReq, WrittenInOrderWithInputsAlways) {
  EXPECT_EQ(codec::to_json(WfRunReq{}), R"({"inputs":{}})");
  WfRunReq req;
  req.spec = WorkflowDef{"w", "", {}, {}};
  req.name = "saved";
  // Given as topic then n, written as n then topic: the members of inputs come out in name order,
  // while spec, name and inputs keep their fixed order.
  req.inputs = {{"topic", "cats"}, {"n", 3}};
  EXPECT_EQ(codec::to_json(req),
            R"({"spec":{"name":"w","description":"","inputs":[],"nodes":[]},"name":"saved",)"
            R"("inputs":{"n":3,"topic":"cats"}})");
}

// A null spec reads as none and a missing inputs as an empty map, but a null inputs is an error,
// as the first refused case shows.
TEST(WfRunReq, ReadingTheRunBody) {
  auto by_name = codec::from_json_tracked<WfRunReq>(
      R"({"spec":null,"name":"saved","inputs":{"a":1,"b":{"x":[true]},"a":2}})");
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->spec, std::nullopt);
  EXPECT_EQ(by_name->inputs.at("a"), 2);  // a name given twice keeps the later value
  EXPECT_EQ(by_name->inputs.at("b"), (nlohmann::json{{"x", {true}}}));
  auto bare = codec::from_json_tracked<WfRunReq>(R"({"name":"saved"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->inputs.empty());

  struct Case {
    const char* body;
    const char* error;
  };
  // The messages carry the path to the bad value and the column where reading stopped. In the
  // first body null fills columns 11 to 14, hence 14. A missing role is known only when its node
  // closes, hence column 85, the second node's closing brace. In the last body the brace at column
  // 12 stands where the final letter of null was due.
  const Case cases[] = {
      {R"({"inputs":null})", "inputs: invalid type: null, expected a map at line 1 column 14"},
      {R"({"spec":{"name":"w","nodes":[{"id":"a","role":"r","input":"i"},{"id":"b","input":"i"}]}})",
       "spec.nodes[1]: missing field `role` at line 1 column 85"},
      {R"({"spec":{"name":"w","nodes":[{"id":"a","role":"r","input":"i"},{"id":"b","role":"r","input":"i","min_similarity":"high"}]}})",
       "spec.nodes[1].min_similarity: invalid type: string \"high\", expected f32 at line 1 column "
       "119"},
      {R"({"spec":nul})", "spec: expected ident at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto r = codec::from_json_tracked<WfRunReq>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

TEST(WfCompileReq, BodyBothWays) {
  EXPECT_EQ(codec::to_json(WfCompileReq{"a \"quoted\" \\ line\n\tand ü", std::nullopt}),
            R"({"nl":"a \"quoted\" \\ line\n\tand ü"})");
  EXPECT_EQ(codec::to_json(WfCompileReq{"x", "cap-7"}), R"({"nl":"x","compilerCapId":"cap-7"})");
  // The snake_case key is accepted on reading only; writing uses compilerCapId. Unknown members
  // such as extra are ignored.
  auto snake = codec::from_json<WfCompileReq>(R"({"compiler_cap_id":"c","nl":"x","extra":1})");
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->compiler_cap_id, "c");
  auto text = codec::from_json<WfCompileReq>(R"({"nl":"line\nbreak \"q\""})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->nl, "line\nbreak \"q\"");
  // Both spellings name one field, so together they are a duplicate. Column 47 is the end of the
  // second key: the error comes before its value is read.
  auto both =
      codec::from_json<WfCompileReq>(R"({"nl":"x","compilerCapId":"a","compiler_cap_id":"b"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "duplicate field `compilerCapId` at line 1 column 47");
  // A null compilerCapId is accepted; the error is for nl, reported at the closing brace in column
  // 22.
  auto none = codec::from_json<WfCompileReq>(R"({"compilerCapId":null})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "missing field `nl` at line 1 column 22");
}

TEST(CompileResp, DecodingTheReply) {
  const std::string spec = R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i"}]})";
  // The reply may be an object or a one-element array holding the spec, and whitespace after it is
  // allowed.
  for (const std::string& body : {R"({"spec":)" + spec + R"(,"note":"ignored"})",
                                  "[" + spec + "]\n", R"({"spec":)" + spec + "}\r\n"}) {
    auto def = decode_compile_response(body);
    ASSERT_TRUE(def) << body << ": " << def.error().message();
    // The JSON gives only id, role and input; the other five members are the defaults that
    // decoding fills in.
    EXPECT_EQ(def->nodes,
              (std::vector<NodeDef>{{"a", "r", "i", {}, {}, std::nullopt, std::nullopt, true}}));
  }
  struct Case {
    std::string body;
    const char* error;
  };
  // Failures share one prefix that names the step. Unlike in a run body, a null spec is refused
  // here. In the third case the spec is 56 characters, so the wrapped object ends at column 65 and
  // the stray x is at 66.
  const Case cases[] = {
      {R"({"other":1})", "decode compile response: missing field `spec` at line 1 column 11"},
      {R"({"spec":null})",
       "decode compile response: invalid type: null, expected struct WorkflowDef at line 1 column "
       "12"},
      {R"({"spec":)" + spec + "}x",
       "decode compile response: trailing characters at line 1 column 66"},
      {"[]",
       "decode compile response: invalid length 0, expected struct CompileResp with 1 element "
       "at line 1 column 2"},
      {"5",
       "decode compile response: invalid type: integer `5`, expected struct CompileResp at "
       "line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto def = decode_compile_response(c.body);
    ASSERT_FALSE(def) << c.body;
    EXPECT_EQ(def.error().message(), c.error) << c.body;
  }
  // The optional definition of a descriptor read as JSON text: null is none, nil no JSON.
  auto absent = codec::from_json<std::optional<WorkflowDef>>(" null");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  auto nil = codec::from_json<std::optional<WorkflowDef>>("nil");
  ASSERT_FALSE(nil);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(nil.error().message().rfind("expected ident", 0), 0u) << nil.error().message();
}

}  // namespace
}  // namespace zelk::cli::api::workflow
