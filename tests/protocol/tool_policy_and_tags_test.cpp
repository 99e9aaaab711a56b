// The two bodies every capability description may carry: its tool policy and its derived
// tags, in JSON text, JSON values and the CBOR of peer messages.

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "protocol/agent_response.h"
#include "protocol/descriptor.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using Tools = std::optional<std::vector<std::string>>;

// Reads `body` (a CBOR item) as member `key` of a descriptor inside a capability-manifest.
Result<CapabilityDescriptor> in_descriptor(std::string_view key, const CborBuilder& body) {
  // The outer map holds type and capabilities. The inner map's count of 6 covers the five fixed
  // members and the one under test, so adding a member here means raising that count.
  CborBuilder b;
  b.map(2).kv("type", "capability-manifest").text("capabilities").array(1).map(6);
  b.kv("id", "i").kv("shortDescription", "s").kv("description", "d");
  b.text("inputSchema").raw({0xa0}).text("outputSchema").raw({0xa0});
  // The body is spliced in as encoded bytes, which lets a case use heads and types that the writer
  // would not choose.
  b.text(key).raw(body.bytes);
  auto r = codec::from_cbor<AgentResponse>(b.bytes);
  // A failure inside the body comes back as the error of the whole response, with its message
  // unchanged, so callers can compare it directly.
  if (!r) return std::move(r).error();
  return std::get<CapabilityManifest>(*r).capabilities.at(0);
}

std::string descriptor_member_hex(const CapabilityDescriptor& d) {
  return hex(codec::to_cbor(d));
}

TEST(ToolPolicy, JsonForms) {
  struct Case {
    const char* text;
    Tools allowed, disallowed, external;
  };
  // An unset list is different from an empty one: the first is left out when written, the second
  // is written as [].
  const Tools none;
  for (const Case& c : {
           // A null list reads as unset, repeated names are kept, and unknown members are skipped
           // with whatever they contain. In array form the order is allowed, disallowed, external.
           Case{"{}", none, none, none},
           Case{R"({"allowedTools":[],"other":{"x":[1]}})", Tools(std::vector<std::string>{}), none,
                none},
           Case{R"({"externalTools":null,"disallowedTools":["Bash","Bash"]})", none,
                Tools{{"Bash", "Bash"}}, none},
           Case{R"([null,["Read"],null])", none, Tools{{"Read"}}, none},
           Case{R"([[],[],[]])", Tools(std::vector<std::string>{}),
                Tools(std::vector<std::string>{}), Tools(std::vector<std::string>{})},
       }) {
    // Runs each text through both readers, straight from the text and by way of a parsed JSON
    // value, which must agree on what they accept.
    for (bool as_value : {false, true}) {
      auto r = as_value ? codec::from_value<ToolPolicy>(nlohmann::json::parse(c.text))
                        : codec::from_json<ToolPolicy>(c.text);
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, (ToolPolicy{c.allowed, c.disallowed, c.external})) << c.text;
    }
  }
  // Null is accepted where the policy as a whole is optional, and gives no policy rather than one
  // with three unset lists.
  auto null_policy = codec::from_json<std::optional<ToolPolicy>>("null");
  ASSERT_TRUE(null_policy);
  EXPECT_FALSE(*null_policy);

  struct Failure {
    const char* text;
    const char* from_text;
    const char* from_value;
  };
  for (const Failure& f : {
           // In array form all three positions must be there, even if null. The reported length is
           // the index of the first missing one, so [null] gives 1. With four elements the readers
           // differ: the text reader stops after the third and reports the fourth, at column 17,
           // as trailing characters, while the value reader knows the size and reports length 4.
           Failure{
               "[null]",
               "invalid length 1, expected struct ToolPolicy with 3 elements at line 1 column 6",
               "invalid length 1, expected struct ToolPolicy with 3 elements"},
           Failure{R"([null,["a"]])",
                   "invalid length 2, expected struct ToolPolicy with 3 elements at line 1 "
                   "column 12",
                   "invalid length 2, expected struct ToolPolicy with 3 elements"},
           Failure{"[null,null,null,null]", "trailing characters at line 1 column 17",
                   "invalid length 4, expected fewer elements in array"},
           Failure{R"({"allowedTools":["a"],"allowedTools":null})",
                   "duplicate field `allowedTools` at line 1 column 36", nullptr},
           Failure{R"({"allowedTools":"Bash"})",
                   "invalid type: string \"Bash\", expected a sequence at line 1 column 22",
                   "invalid type: string \"Bash\", expected a sequence"},
           Failure{R"({"allowedTools":["a",1]})",
                   "invalid type: integer `1`, expected a string at line 1 column 22",
                   "invalid type: integer `1`, expected a string"},
           Failure{"true",
                   "invalid type: boolean `true`, expected struct ToolPolicy at line 1 "
                   "column 4",
                   "invalid type: boolean `true`, expected struct ToolPolicy"},
       }) {
    auto t = codec::from_json<ToolPolicy>(f.text);
    ASSERT_FALSE(t) << f.text;
    EXPECT_EQ(t.error().message(), f.from_text);
    if (!f.from_value) continue;  // a parsed value keeps the later of two equal keys
    auto v = codec::from_value<ToolPolicy>(nlohmann::json::parse(f.text));
    ASSERT_FALSE(v) << f.text;
    EXPECT_EQ(v.error().message(), f.from_value);
  }

  // Written: only the present lists, empty ones as [], in the indented form too.
  const ToolPolicy external_only{none, none, Tools(std::vector<std::string>{})};
  // The empty list has to survive writing, or reading the text back would turn it into an unset
  // one; the last check of this test makes that round trip.
  EXPECT_EQ(codec::to_json(external_only), R"({"externalTools":[]})");
  EXPECT_EQ(codec::to_json(codec::to_value(ToolPolicy{})), "{}");
  EXPECT_EQ(
      codec::to_json_pretty(ToolPolicy{Tools{{"Read"}}, Tools(std::vector<std::string>{}), none}),
      "{\n  \"allowedTools\": [\n    \"Read\"\n  ],\n  \"disallowedTools\": []\n}");
  EXPECT_EQ(*codec::from_json<ToolPolicy>(codec::to_json(external_only)), external_only);
}

TEST(ToolPolicy, Cbor) {
  EXPECT_EQ(hex(codec::to_cbor(ToolPolicy{})), "a0");
  // The example layout: a1 6f "disallowedTools" 81 64 "Bash".
  EXPECT_EQ(
      hex(codec::to_cbor(ToolPolicy{std::nullopt, Tools{{"Bash"}}, std::nullopt})),
      "a16f" + hex_encode(as_bytes("disallowedTools")) + "8164" + hex_encode(as_bytes("Bash")));
  // 6c is a text of 12 bytes, the length of allowedTools, and 80 is an array of no elements.
  EXPECT_EQ(hex(codec::to_cbor(
                ToolPolicy{Tools(std::vector<std::string>{}), std::nullopt, std::nullopt})),
            "a16c" + hex_encode(as_bytes("allowedTools")) + "80");
  CapabilityDescriptor d{"i", "s", "d", true, true};
  // A policy with no lists is still a policy: the descriptor writes the toolPolicy key (6a, 10
  // bytes) followed by a0, the empty map, instead of leaving the member out.
  d.tool_policy = ToolPolicy{};
  EXPECT_NE(descriptor_member_hex(d).find("6a" + hex_encode(as_bytes("toolPolicy")) + "a0"),
            std::string::npos);

  // A case with no error must read successfully and is then compared by its three lists; with an
  // error set, the lists are not looked at.
  struct Case {
    CborBuilder body;
    Tools allowed, disallowed, external;
    const char* error = nullptr;
  };
  std::vector<Case> cases;
  {
    Case c;
    // Integer keys name fields by position: 0 is the allowed list and 2 the external one. Position
    // 3 is past the last field, so its value is skipped like that of an unknown name.
    c.body.map(3).uint(0).array(1).text("a").uint(2).array(0).uint(3).text("skipped");
    c.allowed = Tools{{"a"}};
    c.external = Tools(std::vector<std::string>{});
    cases.push_back(std::move(c));
  }
  {
    Case c;  // a one-byte head and the eight-byte head both name a position
    // Both heads are longer than the numbers 1 and 2 need, yet they are taken as positions. The
    // null at position 2 leaves the external list unset.
    c.body.map(2).raw({0x18, 0x01}).array(0).raw({0x1b, 0, 0, 0, 0, 0, 0, 0, 2}).raw({0xf6});
    c.disallowed = Tools(std::vector<std::string>{});
    cases.push_back(std::move(c));
  }
  {
    Case c;
    // Byte strings are accepted in place of text, for the key as well as for the list's entries.
    c.body.map(1).bytes_item("externalTools").array(1).bytes_item("mcp");
    c.external = Tools{{"mcp"}};
    cases.push_back(std::move(c));
  }
  {
    Case c;
    // f6 is null and f7 is undefined; both leave their list unset.
    c.body.array(3).raw({0xf6}).raw({0xf7}).array(1).text("x");
    c.external = Tools{{"x"}};
    cases.push_back(std::move(c));
  }
  {
    Case c;  // a two-byte integer is no position
    // 19 introduces a two-byte integer. Its value is 1, the same position the case above reaches
    // with other heads, so it is the width that is refused here.
    c.body.map(1).raw({0x19, 0x00, 0x01}).array(0);
    c.error = "invalid type: integer `1`, expected field identifier";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.body.map(1).neg(-1).array(0);
    c.error = "invalid type: integer `-1`, expected field identifier";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    // Position 0 and the name allowedTools are the same field, so the second counts as a duplicate
    // although the keys are encoded differently. The message uses the name.
    c.body.map(2).uint(0).array(0).text("allowedTools").array(0);
    c.error = "duplicate field `allowedTools`";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    // Nulls fill two of the three positions, but the missing third is still an error, as in the
    // JSON array form.
    c.body.array(2).raw({0xf6}).raw({0xf6});
    c.error = "invalid length 2, expected struct ToolPolicy with 3 elements";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    // Here the surplus is reported with the array's stated length, where the JSON text reader
    // speaks of trailing characters.
    c.body.array(4).raw({0xf6, 0xf6, 0xf6, 0xf6});
    c.error = "invalid length 4, expected 3 elements in sequence";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.body.text("x");
    c.error = "invalid type: string \"x\", expected struct ToolPolicy";
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    auto r = in_descriptor("toolPolicy", c.body);
    if (c.error) {
      ASSERT_FALSE(r) << hex(c.body.bytes);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << hex(c.body.bytes) << ": " << r.error().message();
      EXPECT_EQ(r->tool_policy, (ToolPolicy{c.allowed, c.disallowed, c.external}));
    }
  }
  // A null member reads as no policy at all, unlike the empty map, which gives a policy with unset
  // lists.
  CborBuilder null_policy;
  null_policy.raw({0xf6});
  auto absent = in_descriptor("toolPolicy", null_policy);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->tool_policy);
}

TEST(DerivedTags, WrittenForms) {
  // Empty tag lists are left out when written, whereas an empty list in a tool policy is kept. The
  // descriptor still writes the derivedTags member itself, as an empty map.
  DerivedTags empty;
  EXPECT_EQ(codec::to_json(codec::to_value(empty)), "{}");
  CapabilityDescriptor d{"i", "s", "d", true, true};
  d.derived_tags = empty;
  EXPECT_NE(descriptor_member_hex(d).find("6b" + hex_encode(as_bytes("derivedTags")) + "a0"),
            std::string::npos);

  DerivedTags version_only;
  version_only.version = "1";
  EXPECT_EQ(codec::to_json(codec::to_value(version_only)), R"({"version":"1"})");
  EXPECT_EQ(hex(codec::to_cbor(version_only)), "a167" + hex_encode(as_bytes("version")) + "6131");

  // Every list gets its own letter, so two swapped fields would show in the output. The time has
  // 1500 nanoseconds, which needs nine fractional digits; six would lose the last 500.
  DerivedTags all{{"c"},  {"x"}, {"i"}, {"o"},
                  {"y"},  {"n"}, "2",   parse_rfc3339("2024-05-01T08:00:00.000001500Z").value(),
                  "noop", "src", "desc"};
  // Going through a JSON value sorts the members by name, because nlohmann::json keeps its objects
  // sorted. The CBOR below keeps the order of the fields instead.
  EXPECT_EQ(
      codec::to_json(codec::to_value(all)),
      R"({"canDo":["c"],"cannotDo":["x"],"descriptorSha256":"desc","examplesNo":["n"],"examplesYes":["y"],"extractedAt":"2024-05-01T08:00:00.000001500Z","extractor":"noop","inputs":["i"],"outputs":["o"],"sourceSha256":"src","version":"2"})");
  CborBuilder cbor;
  cbor.map(11).text("canDo").array(1).text("c").text("cannotDo").array(1).text("x");
  cbor.text("inputs").array(1).text("i").text("outputs").array(1).text("o");
  cbor.text("examplesYes").array(1).text("y").text("examplesNo").array(1).text("n");
  cbor.kv("version", "2").kv("extractedAt", "2024-05-01T08:00:00.000001500Z");
  cbor.kv("extractor", "noop").kv("sourceSha256", "src").kv("descriptorSha256", "desc");
  EXPECT_EQ(hex(codec::to_cbor(all)), hex(cbor.bytes));
}

TEST(DerivedTags, ReadFromValues) {
  struct Case {
    const char* value;
    const char* error;
  };
  for (const Case& c : {
           // Missing fields take their defaults even in array form, so [] is accepted here
           // although a tool policy needs its three positions. Null is fine for version and
           // extractedAt but not for a list such as canDo.
           Case{"{}", nullptr},
           Case{"[]", nullptr},
           Case{R"({"canDo":["a"],"unknown":{"deep":[1,2]}})", nullptr},
           Case{R"({"version":null,"extractedAt":null})", nullptr},
           Case{R"({"canDo":null})", "invalid type: null, expected a sequence"},
           Case{R"({"canDo":[1]})", "invalid type: integer `1`, expected a string"},
           Case{R"({"version":5})", "invalid type: integer `5`, expected a string"},
           Case{R"({"extractedAt":1714550400})",
                "invalid type: integer `1714550400`, expected an RFC 3339 formatted date and "
                "time string"},
           Case{R"({"extractedAt":"2025-03-01"})", "premature end of input"},
           Case{R"({"extractedAt":"2025-13-01T00:00:00Z"})", "input is out of range"},
           Case{R"({"extractedAt":"2025-03-01T08:00:00Zx"})", "trailing input"},
           Case{R"({"extractedAt":"2025-03-01X08:00:00Z"})", "input contains invalid characters"},
           Case{R"([[],[],[],[],[],[],null,null,null,null,null,null])",
                "invalid length 12, expected fewer elements in array"},
           Case{R"("tags")", "invalid type: string \"tags\", expected struct DerivedTags"},
       }) {
    auto r = codec::from_value<DerivedTags>(nlohmann::json::parse(c.value));
    if (c.error) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error) << c.value;
    } else {
      EXPECT_TRUE(r) << c.value << ": " << r.error().message();
    }
  }
  auto null_tags = codec::from_value<std::optional<DerivedTags>>(nullptr);
  ASSERT_TRUE(null_tags);
  EXPECT_FALSE(*null_tags);
  // Three spellings of one moment: 10:00 at +02:00 and 07:30 at -00:30 are both 08:00 UTC. The
  // offset is not kept, so they are written alike with a Z.
  for (const char* offset :
       {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z", "2025-03-01T07:30:00-00:30"}) {
    auto r = codec::from_value<DerivedTags>(nlohmann::json{{"extractedAt", offset}});
    ASSERT_TRUE(r) << offset;
    EXPECT_EQ(codec::to_json(*r), R"({"extractedAt":"2025-03-01T08:00:00Z"})") << offset;
  }
}

TEST(DerivedTags, ReadFromPeers) {
  struct Case {
    CborBuilder body;
    const char* error = nullptr;
  };
  // Seven default cases expect success; those that should fail get their error text below. The
  // indices matter, since cases 0 and 6 are read again after the loop.
  std::vector<Case> cases(7);
  // Position 6 is version, after the six lists. Position 42 is beyond the last field and is
  // skipped, and the byte string canDo is accepted as a name.
  cases[0].body.map(3).uint(6).text("v1").uint(42).text("skipped").bytes_item("canDo").array(0);
  cases[1].body.map(2).text("canDo").array(0).uint(0).array(0);
  cases[1].error = "duplicate field `canDo`";
  cases[2].body.map(1).raw({0xf5}).array(0);
  cases[2].error = "invalid type: boolean `true`, expected field identifier";
  // A byte string will do for a name, but not for the time, which must be text.
  cases[3].body.map(1).text("extractedAt").bytes_item("2025-03-01T08:00:00Z");
  cases[3].error = "invalid type: byte array, expected an RFC 3339 formatted date and time string";
  // Six empty lists and six nulls make twelve elements, one more than there are fields.
  cases[4].body.array(12).array(0).array(0).array(0).array(0).array(0).array(0);
  cases[4].body.raw({0xf6, 0xf6, 0xf6, 0xf6, 0xf6, 0xf6});
  cases[4].error = "invalid length 12, expected 11 elements in sequence";
  cases[5].body.uint(1);
  cases[5].error = "invalid type: integer `1`, expected struct DerivedTags";
  cases[6].body.map(1).text("extractedAt").text("2025-01-02T03:04:05+02:00");
  for (const Case& c : cases) {
    auto r = in_descriptor("derivedTags", c.body);
    if (c.error) {
      ASSERT_FALSE(r) << hex(c.body.bytes);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << hex(c.body.bytes) << ": " << r.error().message();
    }
  }
  // The loop checks no more than success for these two, so the values are compared here. 03:04:05
  // at +02:00 becomes 01:04:05 UTC.
  auto positions = in_descriptor("derivedTags", cases[0].body);
  EXPECT_EQ(positions->derived_tags->version, "v1");
  auto offset = in_descriptor("derivedTags", cases[6].body);
  EXPECT_EQ(offset->derived_tags->extracted_at, parse_rfc3339("2025-01-02T01:04:05Z").value());
}

}  // namespace
}  // namespace zelk::protocol
