// Capability descriptors and announced caps as values, the kind, reachability and vector
// members, and the caps an SDK agent publishes.

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "protocol/agent_response.h"
#include "protocol/cap_list.h"
#include "protocol/descriptor.h"
#include "protocol/sdk_frames.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;

// Reads a descriptor given as its CBOR members (after the five required ones) the way a
// capability-manifest answer carries it.
Result<CapabilityDescriptor> read_descriptor(std::size_t extra, const CborBuilder& members) {
  // The extra argument has to equal the number of key/value pairs in members. The map head
  // promises 5 + extra pairs, while raw() appends bytes without counting them, so one added pair
  // needs extra = 1 and gives a map of six. With any other number the head and the bytes that
  // follow disagree.
  CborBuilder b;
  b.map(2).kv("type", "capability-manifest").text("capabilities").array(1).map(5 + extra);
  b.kv("id", "i").kv("shortDescription", "s").kv("description", "d");
  b.text("inputSchema").raw({0xa0}).text("outputSchema").raw({0xa0}).raw(members.bytes);
  // Decoding goes through the whole answer, so an error inside the descriptor comes back as the
  // error of the AgentResponse read and is handed on unchanged.
  auto r = codec::from_cbor<AgentResponse>(b.bytes);
  if (!r) return std::move(r).error();
  return std::get<CapabilityManifest>(*r).capabilities.at(0);
}

// A value tree keeps object members sorted by name, so the expected texts are alphabetical and say
// nothing about declaration order. A present empty task_examples is written as [], while accepts,
// left untouched, does not appear at all.
TEST(CapabilityValues, RegistryCapabilityLeavesOutWhatIsAbsent) {
  RegistryCapability e;
  e.id = "echo";
  e.short_description = "Echo";
  e.task_examples = std::vector<std::string>{};
  EXPECT_EQ(codec::to_json(codec::to_value(e)),
            R"({"id":"echo","shortDescription":"Echo","taskExamples":[]})");

  e.description = "d";
  e.input_schema = nullptr;  // present, written as it is
  e.type = CapabilityKind::tool;
  // AACAPw== decodes to the bytes 00 00 80 3f, which is 1.0f in little-endian order, so the count
  // of 1 agrees with the data. The third member is absent and leaves no m key in the text.
  e.vector_f32 = SerializedVector{"AACAPw==", 1, std::nullopt};
  e.derived_tags = DerivedTags{};
  e.accepts = {"a"};
  e.experimental_emits = {"e"};
  // This member is written under the shorter key requires, not under its own name.
  e.requires_features = {"r"};
  e.requires_reverse_tools = std::vector<std::string>{};
  e.workspace_mode = "workspace";
  e.optional_reverse_tools = std::vector<std::string>{};
  e.tool_policy = ToolPolicy{};
  e.reachability_hint = Reachability::loopback_only;
  EXPECT_EQ(
      codec::to_json(codec::to_value(e)),
      R"({"accepts":["a"],"derivedTags":{},"description":"d","experimentalEmits":["e"],"id":"echo","inputSchema":null,"optionalReverseTools":[],"reachabilityHint":"loopback_only","requires":["r"],"requiresReverseTools":[],"shortDescription":"Echo","taskExamples":[],"toolPolicy":{},"type":"tool","vectorF32":{"b":"AACAPw==","n":1},"workspaceMode":"workspace"})");
  // Read back, a null for an optional member is an absent one.
  auto back = codec::from_value<RegistryCapability>(codec::to_value(e));
  ASSERT_TRUE(back) << back.error().message();
  RegistryCapability expected = e;
  // Only input_schema differs in the expected copy. The comparison therefore also checks that the
  // present but empty lists, tags and policy come back present instead of turning into absent
  // ones.
  expected.input_schema.reset();
  EXPECT_EQ(*back, expected);
}

// Both schemas are required members here, so null counts as a value for them: it is written and it
// is read back as null. RegistryCapability, whose input schema is optional, reads the same null as
// absent.
TEST(CapabilityValues, DescriptorValue) {
  CapabilityDescriptor d{"echo", "Echo", "d", nullptr, nlohmann::json::object()};
  EXPECT_EQ(
      codec::to_json(codec::to_value(d)),
      R"({"description":"d","id":"echo","inputSchema":null,"outputSchema":{},"shortDescription":"Echo"})");
  d.latency_ms = 5;
  d.type = CapabilityKind::workflow;
  d.workspace_mode = "off";
  EXPECT_EQ(
      codec::to_json(codec::to_value(d)),
      R"({"description":"d","id":"echo","inputSchema":null,"latencyMs":5,"outputSchema":{},"shortDescription":"Echo","type":"workflow","workspaceMode":"off"})");
  // Read back from JSON text, the null schema stays a null value.
  auto back = codec::from_json<CapabilityDescriptor>(codec::to_json(d));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);
  // Column 68 is the closing brace: a missing member can only be reported once the object has
  // ended without it.
  auto missing = codec::from_json<CapabilityDescriptor>(
      R"({"id":"i","shortDescription":"s","description":"d","inputSchema":{}})");
  EXPECT_EQ(missing.error().message(), "missing field `outputSchema` at line 1 column 68");
}

TEST(CapabilityValues, KindFromValuesAndBufferedContent) {
  // A null error means the read must succeed and give kind; when error is set, kind is not looked
  // at.
  struct Case {
    const char* value;
    std::optional<CapabilityKind> kind;
    const char* error;
  };
  for (const Case& c : {
           Case{R"("workflow")", CapabilityKind::workflow, nullptr},
           Case{R"({"agent":null})", CapabilityKind::agent, nullptr},
           Case{"null", std::nullopt, nullptr},
           Case{R"("Tool")",
                {},
                "unknown variant `Tool`, expected one of `tool`, `agent`, `workflow`"},
           Case{R"({"agent":1})", {}, "invalid type: integer `1`, expected unit"},
           Case{R"({"tool":null,"agent":null})",
                {},
                "invalid value: map, expected map with a single key"},
           Case{R"({})", {}, "invalid value: map, expected map with a single key"},
           Case{"7", {}, "invalid type: integer `7`, expected string or map"},
       }) {
    // The text is parsed into a value tree first, so the codec sees no source position and its
    // messages carry no line and column. Reading into an optional is what lets a plain null
    // succeed as nullopt.
    auto r = codec::from_value<std::optional<CapabilityKind>>(nlohmann::json::parse(c.value));
    if (c.error) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error) << c.value;
    } else {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.kind) << c.value;
    }
  }

  // From a peer's CBOR: also a byte string, or a position as the key of a one-entry map whose
  // value is null or an empty map.
  struct ContentCase {
    // Raw CBOR of the type value, where the first byte gives kind and size: 0x44 is a byte string
    // of four bytes, 0xa1 a map of one pair, 0xa0 an empty map, 0xf6 null and 0xf4 false. So a1 02
    // a0 is the map {2: {}}, and position 2, counted from tool as 0, is workflow.
    std::initializer_list<std::uint8_t> type;
    std::optional<CapabilityKind> kind;
    const char* error;
  };
  for (const ContentCase& c : {
           ContentCase{{0x44, 't', 'o', 'o', 'l'}, CapabilityKind::tool, nullptr},
           ContentCase{{0xa1, 0x02, 0xa0}, CapabilityKind::workflow, nullptr},
           ContentCase{{0xa1, 0x45, 'a', 'g', 'e', 'n', 't', 0xa0}, CapabilityKind::agent, nullptr},
           ContentCase{{0xf6}, std::nullopt, nullptr},
           ContentCase{{0xa1, 0x03, 0xa0},
                       {},
                       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           ContentCase{{0xa1, 0xf4, 0xa0},
                       {},
                       "invalid type: boolean `false`, expected variant identifier"},
           ContentCase{{0xa1, 0x01, 0x01}, {}, "invalid type: integer `1`, expected unit"},
           ContentCase{{0x01}, {}, "invalid type: integer `1`, expected string or map"},
       }) {
    CborBuilder m;
    // One pair is added, which is why read_descriptor is called with 1.
    m.text("type").raw(c.type);
    auto r = read_descriptor(1, m);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->type, c.kind);
    }
  }
  // A null derivedTags from a peer is no derived tags.
  CborBuilder null_tags;
  null_tags.text("derivedTags").raw({0xf6});
  auto r = read_descriptor(1, null_tags);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->derived_tags);
}

TEST(CapabilityValues, ReachabilityAndVector) {
  // A variant can be given as plain text or as a one-key map holding null, and both must read as
  // the same value.
  for (const char* v : {R"("relay")", R"({"relay":null})"}) {
    auto r = codec::from_value<Reachability>(nlohmann::json::parse(v));
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(*r, Reachability::relay);
  }
  // Names are matched with their exact case, so Relay is unknown although relay is not.
  EXPECT_EQ(codec::from_value<Reachability>("Relay").error().message(),
            "unknown variant `Relay`, expected one of `direct`, `relay`, `loopback_only`, "
            "`unknown`");
  EXPECT_EQ(codec::to_json(Reachability::loopback_only), R"("loopback_only")");

  // The announcing side: each float's little-endian bytes in base64, and their count.
  const SerializedVector one = SerializedVector::from_floats(std::vector<float>{1.0f});
  EXPECT_EQ(one, (SerializedVector{"AACAPw==", 1, std::nullopt}));
  EXPECT_EQ(codec::to_json(codec::to_value(one)), R"({"b":"AACAPw==","n":1})");
  // The bytes are 00 00 00 3f, 00 00 00 c0 and 95 bf d6 33: twelve in all, so the base64 text
  // below has sixteen characters and no padding.
  const std::vector<float> floats = {0.5f, -2.0f, 1e-7f};
  auto back = SerializedVector::from_floats(floats, "m1").floats();
  ASSERT_TRUE(back) << back.error().message();
  // Exact comparison of floats is right here, even for 1e-7f, because the bits travel as bytes and
  // are never turned into decimal text.
  EXPECT_EQ(*back, floats);
  EXPECT_EQ(codec::to_json(codec::to_value(SerializedVector::from_floats(floats, "m1"))),
            R"({"b":"AAAAPwAAAMCVv9Yz","m":"m1","n":3})");
  // The count is checked against the decoded length: two floats need 8 bytes and this text holds
  // 4.
  EXPECT_EQ((SerializedVector{"AACAPw==", 2, std::nullopt}).floats().error().message(),
            "vectorF32: 4 bytes for 2 floats");
  EXPECT_FALSE((SerializedVector{"not base64!", 1, std::nullopt}).floats());

  auto without_m = codec::from_value<SerializedVector>(nlohmann::json{{"b", "AACAPw=="}, {"n", 1}});
  ASSERT_TRUE(without_m);
  EXPECT_FALSE(without_m->m);
  // In these initializers a list of pairs that each start with a string becomes a JSON object, so
  // the array case has to ask for json::array by name. A negative count is the wrong value for a
  // u64, a fractional one the wrong type, and the messages keep the two apart.
  struct Case {
    nlohmann::json value;
    const char* error;
  };
  for (const Case& c :
       {Case{{{"b", "x"}}, "missing field `n`"},
        Case{{{"b", "x"}, {"n", -1}}, "invalid value: integer `-1`, expected u64"},
        Case{{{"b", "x"}, {"n", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
        Case{nlohmann::json::array({"x"}),
             "invalid length 1, expected struct SerializedVector with 3 elements"}}) {
    auto r = codec::from_value<SerializedVector>(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CapabilityValues, AnnouncedOwnerCertificate) {
  nlohmann::json entry = {{"id", "c"}, {"shortDescription", "s"}, {"ownerCert", nullptr}};
  auto none = codec::from_value<RegistryCapability>(entry);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->owner_cert);
  // 256 is one more than a u8 can hold, so the read must fail instead of wrapping to 0.
  entry["ownerCert"] = {{"v", 256},
                        {"agentPeerId", "a"},
                        {"ownerPubkey", "k"},
                        {"issuedAt", "2024"},
                        {"signature", "s"}};
  EXPECT_EQ(codec::from_value<RegistryCapability>(entry).error().message(),
            "invalid value: integer `256`, expected u8");
  // The version is set to a valid 1 as well; left at 256, its range error could hide the missing
  // member this step is after.
  entry["ownerCert"].erase("issuedAt");
  entry["ownerCert"]["v"] = 1;
  EXPECT_EQ(codec::from_value<RegistryCapability>(entry).error().message(),
            "missing field `issuedAt`");
}

TEST(PublisherCapabilities, MembersAndForms) {
  // id and description are enough for the object form. Unlike the value trees above, to_json on
  // the struct writes members in a fixed order, id first, without sorting them.
  auto least = codec::from_json<PublisherCapability>(R"({"id":"a","description":"d"})");
  ASSERT_TRUE(least) << least.error().message();
  EXPECT_EQ(*least, (PublisherCapability{"a", std::nullopt, "d"}));
  EXPECT_EQ(codec::to_json(*least), R"({"id":"a","description":"d"})");
  // Present and empty differs from absent: the list is now written as [], where the text before
  // had no such key.
  PublisherCapability empty_lists = *least;
  empty_lists.requires_reverse_tools = std::vector<std::string>{};
  EXPECT_EQ(codec::to_json(empty_lists),
            R"({"id":"a","description":"d","requiresReverseTools":[]})");

  // The two snake_case keys are not treated alike. optional_reverse_tools is read into its member,
  // while requires_reverse_tools is skipped like an unknown key and leaves its member absent
  // without an error.
  auto snake = codec::from_json<PublisherCapability>(
      R"({"id":"a","description":"d","requires_reverse_tools":["x"],"optional_reverse_tools":["y"]})");
  ASSERT_TRUE(snake);
  EXPECT_FALSE(snake->requires_reverse_tools);
  EXPECT_EQ(snake->optional_reverse_tools, std::vector<std::string>{"y"});

  // Every member written, in the table's order.
  PublisherCapability full{"a",
                           "tool",
                           "d",
                           "s",
                           nlohmann::json::object(),
                           true,
                           std::vector<std::string>{"r"},
                           std::vector<std::string>{"o"},
                           "workspace",
                           {"ex"},
                           nlohmann::json{{"peers", {"p"}}}};
  // Each of the eleven members is set, so a member that was lost, renamed or moved changes this
  // text, and the array form further down can be compared with the same struct.
  const std::string text = codec::to_json(full);
  EXPECT_EQ(
      text,
      R"({"id":"a","kind":"tool","description":"d","shortDescription":"s","inputSchema":{},"outputSchema":true,"requiresReverseTools":["r"],"optionalReverseTools":["o"],"workspaceMode":"workspace","taskExamples":["ex"],"acl":{"peers":["p"]}})");
  EXPECT_EQ(*codec::from_json<PublisherCapability>(text), full);

  // The array form: only the task examples may be left off.
  auto all = codec::from_json<PublisherCapability>(
      R"(["a","tool","d","s",{},true,["r"],["o"],"workspace",["ex"],{"peers":["p"]}])");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, full);
  struct Case {
    const char* text;
    const char* error;
  };
  // In the array form a null holds the place of an absent member: ["a",null,"d"] gets past kind
  // and stops at length 3, where the next element is needed. Ten elements still fail because acl,
  // the eleventh, has no place holder. The duplicate id is reported at column 14, the end of the
  // second key, before its value is read.
  for (const Case& c : {
           Case{R"(["a"])",
                "invalid length 1, expected struct PublisherCapability with 11 elements at line 1 "
                "column 5"},
           Case{R"(["a",null,"d"])",
                "invalid length 3, expected struct PublisherCapability with 11 elements at line "
                "1 column 14"},
           Case{R"(["a",null,"d",null,null,null,null,null,null,[]])",
                "invalid length 10, expected struct PublisherCapability with 11 elements at line "
                "1 column 47"},
           Case{R"({"description":"d"})", "missing field `id` at line 1 column 19"},
           Case{R"({"id":"a","id":"b","description":"d"})",
                "duplicate field `id` at line 1 column 14"},
       }) {
    auto r = codec::from_json<PublisherCapability>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // A rejected entry must say why, so an id alone is refused at the closing brace, column 10.
  auto rejected = codec::from_json<RejectedEntry>(R"({"id":"a"})");
  EXPECT_EQ(rejected.error().message(), "missing field `reason` at line 1 column 10");
}

}  // namespace
}  // namespace zelk::protocol
