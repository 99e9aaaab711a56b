/*
 * Checks how the JSON body of a capability registration is read: which members may be missing,
 * which may be null, and the exact error for a bad one. Bodies go through one helper, and the
 * results are compared as whole structs or by their messages. The reader checks shapes and the
 * session strategy's kind, but passes free-text settings and raw JSON members on as they came, so
 * a successful read does not mean the values make sense.
 */
#include "protocol/cap_register.h"

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::protocol {
namespace {

// The tracked reader puts the path of the failing value before the message, as in
// "toolPolicy.allowedTools[1]: ...". Errors about the request itself, such as a missing id, have
// no path.
Result<CapRegisterReq> read(std::string_view body) {
  return codec::from_json_tracked<CapRegisterReq>(body);
}

TEST(CapRegisterReq, OnlyIdIsRequired) {
  auto r = read(R"({"id":"echo"})");
  ASSERT_TRUE(r) << r.error().message();
  // Only id is set, so comparing whole structs also checks the default of every other member.
  CapRegisterReq want;
  want.id = "echo";
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(std::holds_alternative<Stateless>(r->session_strategy));
  EXPECT_FALSE(r->mode || r->output || r->tool_policy || r->workflow_def || r->bridge_proxy);

  // The array form: one element gives the id, the rest their defaults.
  auto one = read(R"(["echo"])");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, want);
}

TEST(CapRegisterReq, EveryMember) {
  // Names all thirty members, with "emits" standing in for experimentalEmits, so the round trip at
  // the end also covers those with no check of their own.
  auto r = read(R"({
    "id":"echo","cmd":"echo hi","mode":"stdin-json","output":"ndjson-events",
    "shortDescription":"s","description":"d","trustCaller":true,"requiresApproval":true,
    "useAuthProxy":true,"provider":"openai","trustedPeers":["p1","p1"],
    "identityTrustedPeers":["p2"],"credentialTrustedPeers":["p3"],"networkOutbound":["h"],
    "sandboxLevel":"L9","sessionStrategy":{"kind":"proxy_mediated","token_env":"T",
    "upstream_format":"open_ai_responses"},"inputSchema":{"type":"object"},"outputSchema":[1],
    "workflowDef":"not checked here","bridgeProxy":7,"envPassthrough":["HOME"],
    "accepts":["text/*"],"emits":["image/png"],"requires":["f:1"],"requiresReverseTools":[],
    "toolPolicy":{"allowedTools":["Read"]},"optionalReverseTools":["write"],
    "workspaceMode":"workspace","networkAccess":"none","fileAccess":"ro"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cmd, "echo hi");
  EXPECT_EQ(r->mode, "stdin-json");
  EXPECT_TRUE(r->trust_caller && r->requires_approval && r->use_auth_proxy);
  // Repeated peers are kept, in order; the reader does not turn the list into a set.
  EXPECT_EQ(r->trusted_peers, (std::vector<std::string>{"p1", "p1"}));
  EXPECT_EQ(r->sandbox_level, "L9");  // no vocabulary is checked here
  EXPECT_EQ(r->session_strategy,
            SessionStrategy(ProxyMediated{UpstreamFormat::open_ai_responses, "T"}));
  EXPECT_EQ(r->output_schema, nlohmann::json::array({1}));
  // The workflow and the bridge proxy are kept as raw JSON, so even a string or a number is
  // accepted at this stage.
  EXPECT_EQ(r->workflow_def, nlohmann::json("not checked here"));
  EXPECT_EQ(r->bridge_proxy, nlohmann::json(7));
  EXPECT_EQ(r->experimental_emits, std::vector<std::string>{"image/png"});
  // An empty list counts as given, which is different from the absent value that null produces.
  EXPECT_EQ(r->requires_reverse_tools, std::vector<std::string>{});
  EXPECT_EQ(r->tool_policy->allowed_tools, std::vector<std::string>{"Read"});
  EXPECT_EQ(r->file_access, "ro");
  // What the commands send reads back the same; the second name is never written.
  const std::string sent = codec::to_json(*r);
  EXPECT_NE(sent.find(R"("experimentalEmits":["image/png"])"), std::string::npos);
  EXPECT_EQ(sent.find(R"("emits")"), std::string::npos);
  // Reading the written text again proves that the writer's names and forms are ones the reader
  // accepts.
  auto back = read(sent);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *r);
}

TEST(CapRegisterReq, NullsAndNames) {
  // An optional member given null is absent; a null workflowDef or toolPolicy too.
  auto nulls = read(
      R"({"id":"a","mode":null,"workflowDef":null,"toolPolicy":null,"requiresReverseTools":null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->mode || nulls->workflow_def || nulls->tool_policy ||
               nulls->requires_reverse_tools);
  // Case or snake_case variants of a name are unknown keys.
  auto other_names = read(R"({"id":"a","input_schema":{},"InputSchema":{},"ID":"b"})");
  ASSERT_TRUE(other_names);
  EXPECT_FALSE(other_names->input_schema);
  // "ID" did not overwrite the id, nor did it count as a duplicate.
  EXPECT_EQ(other_names->id, "a");
  // An empty tool policy is a tool policy.
  auto empty_policy = read(R"({"id":"a","toolPolicy":{}})");
  ASSERT_TRUE(empty_policy);
  EXPECT_EQ(empty_policy->tool_policy, ToolPolicy{});
  // In array form a tool policy must have exactly three elements, with null for an unset one. The
  // request's own array may be shorter, as ["echo"] shows.
  auto positional = read(R"({"id":"a","toolPolicy":[null,["Bash"],null]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->tool_policy,
            (ToolPolicy{std::nullopt, std::vector<std::string>{"Bash"}, std::nullopt}));
}

TEST(CapRegisterReq, Failures) {
  struct Case {
    const char* body;
    const char* error;
  };
  for (const Case& c : {
           // Members with plain defaults may be missing but not null, as trustedPeers and cmd
           // show. A null still counts as a first occurrence, so a second "mode" is a duplicate.
           // For the two emits names either order ends at column 40 and reports the main name,
           // while a bad element's path uses the name as written, emits[1]. A map of the wrong
           // type is reported before its brace is consumed, so accepts fails at column 20, the
           // colon. Unknown members are ignored, yet their values must still be valid JSON. In
           // array form the path is the index: [6] is trustCaller.
           Case{"{}", "missing field `id` at line 1 column 2"},
           Case{"[]",
                "invalid length 0, expected struct CapRegisterReq with 30 elements at line 1 "
                "column 2"},
           Case{R"("echo")",
                "invalid type: string \"echo\", expected struct CapRegisterReq at line "
                "1 column 6"},
           Case{R"({"id":"a","emits":[],"experimentalEmits":[]})",
                "duplicate field `experimentalEmits` at line 1 column 40"},
           Case{R"({"id":"a","experimentalEmits":[],"emits":[]})",
                "duplicate field `experimentalEmits` at line 1 column 40"},
           Case{R"({"id":"a","mode":null,"mode":"x"})",
                "duplicate field `mode` at line 1 column 28"},
           Case{R"({"id":"a","trustedPeers":null})",
                "trustedPeers: invalid type: null, expected a sequence at line 1 column 29"},
           Case{R"({"id":"a","trustCaller":1})",
                "trustCaller: invalid type: integer `1`, expected a boolean at line 1 column 25"},
           Case{R"({"id":"a","trustCaller":"true"})",
                "trustCaller: invalid type: string \"true\", expected a boolean at line 1 column "
                "30"},
           Case{R"({"id":"a","cmd":null})",
                "cmd: invalid type: null, expected a string at line 1 column 20"},
           Case{R"({"id":"a","accepts":{}})",
                "accepts: invalid type: map, expected a sequence at line 1 column 20"},
           Case{R"({"id":"a","emits":["x",2]})",
                "emits[1]: invalid type: integer `2`, expected a string at line 1 column 24"},
           Case{R"({"id":"a","toolPolicy":{"allowedTools":["Read",1]}})",
                "toolPolicy.allowedTools[1]: invalid type: integer `1`, expected a string at "
                "line 1 column 48"},
           Case{R"({"id":"a","toolPolicy":{"allowedTools":[],"allowedTools":[]}})",
                "toolPolicy: duplicate field `allowedTools` at line 1 column 56"},
           Case{R"({"id":"a","toolPolicy":[null]})",
                "toolPolicy: invalid length 1, expected struct ToolPolicy with 3 elements at line "
                "1 column 29"},
           Case{R"({"id":"a","sessionStrategy":null})",
                "sessionStrategy: invalid type: null, expected internally tagged enum "
                "SessionStrategy at line 1 column 32"},
           Case{R"({"id":"a","sessionStrategy":{"kind":"Stateless"}})",
                "sessionStrategy.kind: unknown variant `Stateless`, expected one of `stateless`, "
                "`native_cli`, `proxy_mediated`, `fallback` at line 1 column 47"},
           Case{R"({"id":"a","unknown":{"x":[1,}})", "expected value at line 1 column 29"},
           Case{R"(["a","cmd",null,null,null,null,"no"])",
                "[6]: invalid type: string \"no\", expected a boolean at line 1 column 35"},
       }) {
    auto r = read(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  // All thirty members in the array form, and one element more.
  const std::string thirty =
      R"(["a","",null,null,null,null,false,false,false,null,[],[],[],[],null,)"
      R"({"kind":"stateless"},null,null,null,null,[],[],[],[],null,null,null,null,null,null)";
  // The text above lacks its closing bracket so that both endings can be added to it.
  auto all = read(thirty + "]");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->id, "a");
  auto r = read(thirty + ",1]");
  ASSERT_FALSE(r);
  // The reader stops after thirty elements and then expects the closing bracket. The thirty take
  // 150 columns and the comma one more, so column 152 is the extra 1. A list that is too long is
  // therefore reported as trailing characters, not as a wrong length.
  EXPECT_EQ(r.error().message(), "trailing characters at line 1 column 152");
}

}  // namespace
}  // namespace zelk::protocol
