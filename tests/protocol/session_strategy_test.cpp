/*
 * Fixes how a session strategy is written and read, and how a capability entry that holds one
 * fills its defaults. A strategy is a variant tagged by `kind`, and a fallback holds two further
 * strategies, so the same rules apply again at each level. The outermost strategy and the nested
 * ones differ in two points: a number as kind is refused outside but taken inside, and only outer
 * failures can carry a position. Text output keeps the declared member order, while a parsed value
 * sorts its keys. The entry tests then separate members that are absent, null or empty.
 */
#include "protocol/session_strategy.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/cap_entry.h"

namespace zelk::protocol {
namespace {

// Reads the text as an outermost strategy, where a position can be given and the kind must be a
// name.
Result<SessionStrategy> strategy(std::string_view json) {
  return codec::from_json<SessionStrategy>(json);
}

TEST(SessionStrategy, TextForms) {
  // The first list, new_argv, stays empty and is still written as []. The capture is unset and
  // left out.
  NativeCli cli{{}, {"--resume", "{external_session_id}"}};
  SessionStrategy fallback = FallbackStrategy{SessionStrategy{cli}, SessionStrategy{Stateless{}}};
  EXPECT_EQ(codec::to_json(SessionStrategy{Stateless{}}), R"({"kind":"stateless"})");
  EXPECT_EQ(
      codec::to_json(
          SessionStrategy{ProxyMediated{UpstreamFormat::open_ai_responses, "OPENAI_API_KEY"}}),
      R"({"kind":"proxy_mediated","upstream_format":"open_ai_responses","token_env":"OPENAI_API_KEY"})");
  EXPECT_EQ(
      codec::to_json(fallback),
      R"({"kind":"fallback","primary":{"kind":"native_cli","new_argv":[],"resume_argv":["--resume","{external_session_id}"]},"fallback":{"kind":"stateless"}})");
  // Puts a fallback inside a fallback, with a capture on the other side, so that recursion and
  // each level's tag are covered.
  SessionStrategy nested = FallbackStrategy{
      fallback, SessionStrategy{NativeCli{
                    {"-n"}, {}, CaptureSpec{NdjsonField{"/type", "init", "/session_id"}}}}};
  // Each strategy must survive both routes, through text and through a parsed value, since the two
  // follow different readers and key orders.
  for (const SessionStrategy& s : {fallback, nested}) {
    auto back = strategy(codec::to_json(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
    auto value = codec::from_value<SessionStrategy>(codec::to_value(s));
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, s);
  }
  // The inner tag must stand two levels deep, four spaces in, right after the opening of
  // `primary`.
  EXPECT_NE(codec::to_json_pretty(nested).find("\n  \"primary\": {\n    \"kind\": \"fallback\""),
            std::string::npos);
}

TEST(SessionStrategy, ReadingRules) {
  // A member that belongs to another kind is ignored, not kept: writing the result shows only the
  // kind.
  auto extra = strategy(R"({"kind":"stateless","new_argv":["x"]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(codec::to_json(*extra), R"({"kind":"stateless"})");
  // A null capture reads the same as an absent one, and so it is not written back.
  auto null_capture =
      strategy(R"({"kind":"native_cli","new_argv":[],"resume_argv":[],"capture_session_id":null})");
  ASSERT_TRUE(null_capture);
  EXPECT_EQ(codec::to_json(*null_capture),
            R"({"kind":"native_cli","new_argv":[],"resume_argv":[]})");
  // Inside a nested strategy the kind may be an index counted from 0: stateless, native_cli,
  // proxy_mediated, fallback. So 1 selects native_cli here, though the table below refuses the
  // same number at the outermost level.
  auto index_primary = strategy(
      R"({"kind":"fallback","primary":{"kind":1,"new_argv":[],"resume_argv":[]},"fallback":{"kind":"stateless"}})");
  ASSERT_TRUE(index_primary) << index_primary.error().message();
  EXPECT_TRUE(
      std::holds_alternative<NativeCli>(*std::get<FallbackStrategy>(*index_primary).primary));
  // A name without data may also be given as a map with one key and the value null.
  auto braced = strategy(
      R"({"kind":"proxy_mediated","upstream_format":{"open_ai_responses":null},"token_env":"K"})");
  ASSERT_TRUE(braced) << braced.error().message();
  // In array form the tag comes first and the members follow in declared order, without names.
  auto array = strategy(R"(["proxy_mediated","open_ai_responses","OPENAI_API_KEY"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array,
            SessionStrategy(ProxyMediated{UpstreamFormat::open_ai_responses, "OPENAI_API_KEY"}));

  struct Case {
    // The full message is compared, so a position that appears or disappears also fails a row.
    std::string json, error;
  };
  // Only failures met while the outermost `kind` is sought have a position. In {"new_argv":[]} the
  // missing kind is noticed at the closing brace, column 15; a repeated kind is reported at the
  // end of its second name, column 26. With four kinds, index 4 is just out of range. Array
  // lengths leave the tag out, so ["stateless",1] has length 1 where 0 is expected.
  for (
      const Case& c : {
          // Both argument lists are required even though they may be empty; only the capture can
          // be left out.
          Case{R"({"kind":"native_cli","new_argv":[]})", "missing field `resume_argv`"},
          Case{R"({"kind":"native_cli","new_argv":"x","resume_argv":[]})",
               "invalid type: string \"x\", expected a sequence"},
          Case{R"({"kind":1,"new_argv":[],"resume_argv":[]})",
               "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
          Case{R"({"kind":"fallback","primary":{"kind":4},"fallback":{"kind":"stateless"}})",
               "invalid value: integer `4`, expected variant index 0 <= i < 4"},
          Case{R"({"kind":"proxy_mediated","upstream_format":"openai-responses","token_env":"K"})",
               "unknown variant `openai-responses`, expected `open_ai_responses`"},
          Case{R"({"kind":"proxy_mediated","upstream_format":{},"token_env":"K"})",
               "invalid value: map, expected map with a single key"},
          Case{R"({"kind":"proxy_mediated","upstream_format":5,"token_env":"K"})",
               "invalid type: integer `5`, expected string or map"},
          Case{R"(["proxy_mediated","open_ai_responses"])",
               "invalid length 1, expected struct variant SessionStrategy::ProxyMediated with 2 "
               "elements"},
          Case{R"(["stateless",1])", "invalid length 1, expected 0 elements in sequence"},
          Case{R"({"kind":"injected_history"})",
               "unknown variant `injected_history`, expected one of `stateless`, `native_cli`, "
               "`proxy_mediated`, `fallback` at line 1 column 26"},
          Case{R"({"new_argv":[]})", "missing field `kind` at line 1 column 15"},
          Case{R"({"kind":"stateless","kind":"stateless"})",
               "duplicate field `kind` at line 1 column 26"},
          Case{"5",
               "invalid type: integer `5`, expected internally tagged enum SessionStrategy at line "
               "1 column 1"},
          Case{
              R"({"kind":"native_cli","new_argv":[],"resume_argv":[],"capture_session_id":{"kind":"regex"}})",
              "unknown variant `regex`, expected `ndjson_field`"},
          Case{
              R"({"kind":"native_cli","new_argv":[],"resume_argv":[],"capture_session_id":{"kind":"ndjson_field","match_path":"/a","match_value":"b"}})",
              "missing field `extract_path`"},
      }) {
    auto r = strategy(c.json);
    // An ASSERT, since error() is read next and needs a failed result.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(SessionStrategy, WrittenOrders) {
  SessionStrategy cli = NativeCli{{"-p"},
                                  {"--resume", "{session_id}"},
                                  CaptureSpec{NdjsonField{"/type", "init", "/session_id"}}};
  // Going through a parsed value sorts the keys at each level, so `capture_session_id` comes first
  // and, inside it, `extract_path` stands before `kind`.
  EXPECT_EQ(
      codec::to_json(codec::to_value(cli)),
      R"({"capture_session_id":{"extract_path":"/session_id","kind":"ndjson_field","match_path":"/type","match_value":"init"},"kind":"native_cli","new_argv":["-p"],"resume_argv":["--resume","{session_id}"]})");
  SessionStrategy proxy = ProxyMediated{UpstreamFormat::open_ai_responses, "OPENAI_API_KEY"};
  // The same sorting puts `token_env` before `upstream_format`, the reverse of the declared order.
  EXPECT_EQ(
      codec::to_json(codec::to_value(proxy)),
      R"({"kind":"proxy_mediated","token_env":"OPENAI_API_KEY","upstream_format":"open_ai_responses"})");
  // Written as text (caps.json), the declared order, whatever order it was read in.
  auto reordered = strategy(
      R"({"token_env":"OPENAI_API_KEY","upstream_format":"open_ai_responses","kind":"proxy_mediated"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(codec::to_json_pretty(*reordered), R"({
  "kind": "proxy_mediated",
  "upstream_format": "open_ai_responses",
  "token_env": "OPENAI_API_KEY"
})");
  // The text route writes kind first and then the members as declared, with two spaces per level
  // and each list element on its own line.
  EXPECT_EQ(codec::to_json_pretty(cli), R"({
  "kind": "native_cli",
  "new_argv": [
    "-p"
  ],
  "resume_argv": [
    "--resume",
    "{session_id}"
  ],
  "capture_session_id": {
    "kind": "ndjson_field",
    "match_path": "/type",
    "match_value": "init",
    "extract_path": "/session_id"
  }
})");
}

TEST(SessionStrategy, VariantRules) {
  // An array holding only the tag is complete for a kind without members.
  auto only_kind = strategy(R"(["stateless"])");
  ASSERT_TRUE(only_kind);
  EXPECT_EQ(*only_kind, SessionStrategy(Stateless{}));
  // Mixes the forms level by level: an object outside, an array as its primary, and inside that an
  // object with index 0. The fallback [0] is an array whose tag is an index.
  auto nested = strategy(
      R"({"kind":"fallback","primary":["fallback",{"kind":0},{"kind":"stateless"}],"fallback":[0]})");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, SessionStrategy(FallbackStrategy{
                         SessionStrategy{FallbackStrategy{SessionStrategy{Stateless{}},
                                                          SessionStrategy{Stateless{}}}},
                         SessionStrategy{Stateless{}}}));
  // The capture is the third member of native_cli and may itself be an array with its own tag.
  auto capture_array = strategy(R"(["native_cli",[],[],["ndjson_field","/t","init","/id"]])");
  ASSERT_TRUE(capture_array) << capture_array.error().message();
  EXPECT_EQ(std::get<NativeCli>(*capture_array).capture_session_id,
            CaptureSpec(NdjsonField{"/t", "init", "/id"}));
  // The capture is always nested, so index 0 is accepted for its only kind. The empty strings pass
  // too: the reader needs the members to be there, not to have content.
  auto capture_index = strategy(
      R"({"kind":"native_cli","new_argv":[],"resume_argv":[],"capture_session_id":{"kind":0,"match_path":"","match_value":"","extract_path":""}})");
  ASSERT_TRUE(capture_index) << capture_index.error().message();

  // Ends with a comma and leaves the object open, so each row that uses it must add the capture
  // member and the final brace.
  const std::string cli = R"({"kind":"native_cli","new_argv":[],"resume_argv":[],)";
  struct Case {
    std::string json, error;
  };
  // With several members missing, the first in declared order is named: a bare fallback lacks both
  // strategies but reports `primary`. A short array reports the index of the first required member
  // it lacks, while the expected count includes the optional capture. Too many elements give the
  // true length, 4 for [],[],null,1. Capture failures have no position, not even for a missing
  // kind.
  for (
      const Case& c : {
          // Here `new_argv` and `resume_argv` are both missing, and only the first is reported.
          Case{R"({"kind":"native_cli"})", "missing field `new_argv`"},
          Case{R"({"kind":"native_cli","new_argv":[],"new_argv":[],"resume_argv":[]})",
               "duplicate field `new_argv`"},
          Case{R"(["native_cli",[]])",
               "invalid length 1, expected struct variant SessionStrategy::NativeCli with 3 "
               "elements"},
          Case{R"(["native_cli",[],[],null,1])",
               "invalid length 4, expected 3 elements in sequence"},
          Case{R"({"kind":"proxy_mediated"})", "missing field `upstream_format`"},
          Case{R"(["proxy_mediated","open_ai_responses","K",1])",
               "invalid length 3, expected 2 elements in sequence"},
          Case{
              R"({"kind":"proxy_mediated","upstream_format":{"open_ai_responses":1},"token_env":"K"})",
              "invalid type: integer `1`, expected unit"},
          Case{R"({"kind":"proxy_mediated","upstream_format":{"openai":null},"token_env":"K"})",
               "unknown variant `openai`, expected `open_ai_responses`"},
          Case{R"({"kind":"fallback","fallback":{"kind":"stateless"}})", "missing field `primary`"},
          Case{R"({"kind":"fallback"})", "missing field `primary`"},
          Case{R"(["fallback",["stateless"]])",
               "invalid length 1, expected struct variant SessionStrategy::Fallback with 2 "
               "elements"},
          Case{R"({"kind":"fallback","primary":"stateless","fallback":["stateless"]})",
               "invalid type: string \"stateless\", expected internally tagged enum "
               "SessionStrategy"},
          Case{cli + R"("capture_session_id":{"kind":5}})",
               "invalid value: integer `5`, expected variant index 0 <= i < 1"},
          Case{cli + R"("capture_session_id":"x"})",
               "invalid type: string \"x\", expected internally tagged enum CaptureSpec"},
          Case{cli + R"("capture_session_id":{"match_path":""}})", "missing field `kind`"},
          Case{cli + R"("capture_session_id":{"kind":"ndjson_field","kind":"ndjson_field"}})",
               "duplicate field `kind`"},
          Case{cli + R"("capture_session_id":{"kind":"ndjson_field"}})",
               "missing field `match_path`"},
          Case{cli + R"("capture_session_id":["ndjson_field","/a","b"]})",
               "invalid length 2, expected struct variant CaptureSpec::NdjsonField with 3 "
               "elements"},
          Case{cli + R"("capture_session_id":["ndjson_field","/a","b","c","d"]})",
               "invalid length 4, expected 3 elements in sequence"},
      }) {
    auto r = strategy(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(SessionStrategy, BodiesAndEntries) {
  // A request body: the outermost kind is a text, and failures name their member.
  struct Case {
    std::string json, error;
  };
  // A failure in the value of kind gets the prefix `kind: `. For [] and null the body as a whole
  // is at fault, so there is no member to name, though the position is still given.
  for (const Case& c : {
           Case{R"({"kind":0})",
                "kind: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
           Case{R"({"kind":"Stateless"})",
                "kind: unknown variant `Stateless`, expected one of `stateless`, `native_cli`, "
                "`proxy_mediated`, `fallback` at line 1 column 19"},
           Case{R"([])", "missing field `kind` at line 1 column 2"},
           Case{R"(null)",
                "invalid type: null, expected internally tagged enum SessionStrategy at line 1 "
                "column 4"},
       }) {
    // Unlike strategy(), this reader tracks the member being read and puts its path before the
    // message.
    auto r = codec::from_json_tracked<SessionStrategy>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // A caps.json entry's member, read from its parsed value: the same rules, no position.
  auto number = codec::from_value<SessionStrategy>(nlohmann::json{{"kind", 0}});
  // The parsed value does not relax the rule for the outermost kind: the number is still refused,
  // only without a column.
  EXPECT_EQ(number.error().message(), "invalid type: integer `0`, expected variant identifier");
  auto nested = codec::from_value<SessionStrategy>(nlohmann::json::parse(
      R"({"kind":"fallback","primary":{"kind":0},"fallback":{"kind":"stateless"}})"));
  // Index 0 in the primary is accepted here too, so nesting decides this and not the source of the
  // data.
  ASSERT_TRUE(nested) << nested.error().message();
  auto missing = codec::from_value<SessionStrategy>(nlohmann::json::object());
  EXPECT_EQ(missing.error().message(), "missing field `kind`");
}

TEST(BridgeCapEntry, DefaultsAndPresence) {
  // Only `id` is required. The other members fall back to the defaults that a fresh entry has,
  // which the comparison with `want` relies on.
  auto only_id = codec::from_value<BridgeCapEntry>(nlohmann::json{{"id", "echo"}});
  ASSERT_TRUE(only_id) << only_id.error().message();
  BridgeCapEntry want;
  want.id = "echo";
  EXPECT_EQ(*only_id, want);
  EXPECT_EQ(only_id->mode, "stdin-text");
  EXPECT_EQ(only_id->output, "text-lines");
  EXPECT_TRUE(std::holds_alternative<Stateless>(only_id->session_strategy));
  // Unset members come out in two ways: shortDescription, description, provider and sandboxLevel
  // are written as null, while inputSchema, accepts and toolPolicy, for example, are left out. The
  // trust and network lists are written even when empty.
  EXPECT_EQ(
      codec::to_json(want),
      R"({"id":"echo","cmd":"","mode":"stdin-text","output":"text-lines","shortDescription":null,"description":null,"useAuthProxy":false,"provider":null,"trustCaller":false,"trustedPeers":[],"identityTrustedPeers":[],"credentialTrustedPeers":[],"networkOutbound":[],"sandboxLevel":null,"sessionStrategy":{"kind":"stateless"}})");

  // Takes its argument by value and adds the required id, so a refusal in the loops below comes
  // from the member under test.
  auto with = [](nlohmann::json extra) {
    extra["id"] = "echo";
    return codec::from_value<BridgeCapEntry>(extra);
  };
  for (const char* member : {"mode", "trustedPeers", "useAuthProxy", "sessionStrategy"}) {
    auto r = with({{member, nullptr}});
    EXPECT_FALSE(r) << member;
  }
  // For these optional members null is allowed.
  for (const char* member :
       {"shortDescription", "workflowDef", "toolPolicy", "requiresReverseTools"}) {
    auto r = with({{member, nullptr}});
    EXPECT_TRUE(r) << member << ": " << r.error().message();
  }
  // `requiresReverseTools` tells an empty list from an absent one and writes [] back, while an
  // empty `accepts` is dropped. The member `short_description` is spelled as in the struct and not
  // as on the wire, so it counts as unknown and is ignored.
  auto empty_lists = with({{"requiresReverseTools", nlohmann::json::array()},
                           {"accepts", nlohmann::json::array()},
                           {"short_description", "ignored"}});
  ASSERT_TRUE(empty_lists);
  EXPECT_FALSE(empty_lists->short_description);
  std::string text = codec::to_json(*empty_lists);
  EXPECT_NE(text.find(R"("requiresReverseTools":[])"), std::string::npos);
  EXPECT_EQ(text.find("accepts"), std::string::npos);
  EXPECT_EQ(text.find("inputSchema"), std::string::npos);
  // A missing id is an error even when other members are given, so an entry cannot be left without
  // one by accident.
  auto no_id = codec::from_value<BridgeCapEntry>(nlohmann::json{{"cmd", "x"}});
  EXPECT_EQ(no_id.error().message(), "missing field `id`");
  auto not_struct = codec::from_value<BridgeCapEntry>(nlohmann::json(5));
  EXPECT_EQ(not_struct.error().message(),
            "invalid type: integer `5`, expected struct BridgeCapEntry");

  // Starts from the defaults and sets members that are otherwise left out, so the round trip
  // covers both states.
  BridgeCapEntry full = want;
  full.session_strategy =
      FallbackStrategy{SessionStrategy{NativeCli{{"a"}, {"b"}}}, SessionStrategy{}};
  full.input_schema = nlohmann::json{{"type", "object"}};
  // A policy that is present but empty must not turn into an absent one, or the comparison at the
  // end fails.
  full.tool_policy = ToolPolicy{};
  full.network_access = "none";
  // The indented text is read back by the same rules as compact text; the layout must not affect
  // the entry.
  auto back = codec::from_json<BridgeCapEntry>(codec::to_json_pretty(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace zelk::protocol
