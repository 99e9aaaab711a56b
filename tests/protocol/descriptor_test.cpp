/*
 * Checks how capability descriptors and their nested tags and tool policy are written and read as
 * JSON text, CBOR and value trees, down to exact bytes and error messages. Most tests start from
 * the same five-member descriptor and add the members under test. CBOR descriptors are read inside
 * a capability-manifest answer, where the reader also takes positions and byte strings as keys.
 * The last test pins descriptor hashes, which must stay the same when members such as latency and
 * derived tags are added.
 */
#include "protocol/descriptor.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "protocol/agent_response.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

// Gives the five required members in declaration order: id, short description, description, input
// schema, output schema. The output schema is deliberately a null value, and all the other members
// keep their defaults, so tests can add one at a time.
CapabilityDescriptor minimal() {
  return {"echo", "Echo", "Echoes its input", nlohmann::json{{"type", "object"}}, nullptr};
}

// Reads one descriptor the way a capability-manifest answer carries it (buffered).
Result<CapabilityDescriptor> read_in_manifest(const std::vector<std::uint8_t>& descriptor) {
  // The argument must be one complete CBOR map, head included, since it is placed as the single
  // element of the capabilities array.
  CborBuilder b;
  b.map(2).kv("type", "capability-manifest").text("capabilities").array(1).raw(descriptor);
  auto r = codec::from_cbor<AgentResponse>(b.bytes);
  if (!r) return std::move(r).error();
  return std::get<CapabilityManifest>(*r).capabilities.at(0);
}

// The minimal descriptor's five members, in CBOR.
void five_members(CborBuilder& b) {
  // Writes only the pairs and no map head. The caller must first write a head that counts these
  // five plus its own, such as map(6) for one more member.
  b.kv("id", "echo").kv("shortDescription", "Echo").kv("description", "d");
  b.text("inputSchema").raw({0xa0}).text("outputSchema").raw({0xa0});
}

TEST(CapabilityDescriptor, SmallestDescriptorHasFiveMembers) {
  auto cbor = codec::to_cbor(minimal());
  // In CBOR the top three bits of 0xa5 mean a map and the low five bits its size, so this one byte
  // shows that no absent member was written.
  EXPECT_EQ(cbor[0], 0xa5);
  EXPECT_EQ(
      codec::to_json(minimal()),
      R"({"id":"echo","shortDescription":"Echo","description":"Echoes its input","inputSchema":{"type":"object"},"outputSchema":null})");
  // The null schema is a value: JSON null, CBOR empty array.
  EXPECT_NE(hex(cbor).find(text_hex("outputSchema") + "80"), std::string::npos);
  auto back = codec::from_json<CapabilityDescriptor>(codec::to_json(minimal()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, minimal());
  auto from_cbor = read_in_manifest(cbor);
  ASSERT_TRUE(from_cbor) << from_cbor.error().message();
  // Null does not survive the CBOR trip: it was written as an empty array and is read as one. The
  // result therefore cannot equal minimal(), and just this member is compared.
  EXPECT_EQ(from_cbor->output_schema, nlohmann::json::array());
}

TEST(CapabilityDescriptor, FullDescriptorRoundTripsInEveryForm) {
  CapabilityDescriptor d = minimal();
  // Replaces the null schema, which would come back from CBOR as [] and break the comparison with
  // d further down.
  d.output_schema = nlohmann::json::object();
  // 2^32, one more than 32 bits can hold, so the CBOR number needs the head 1b and eight bytes,
  // and a reader that narrowed it would return 0.
  d.latency_ms = 4294967296ull;
  d.type = CapabilityKind::workflow;
  d.task_examples = std::vector<std::string>{};
  d.derived_tags = DerivedTags{{"translate"}, {}, {}, {}, {}, {}, "1.2"};
  // The 0.5f in the node has an exact binary and decimal form, so it comes through each encoding
  // without rounding.
  d.workflow_def = workflow_types::spec::WorkflowDef{
      "wf", "", {{"topic", "", true}}, {{"n1", "writer", "{{topic}}", {}, {}, 0.5f, 30}}};
  d.accepts = {"text/*"};
  d.experimental_emits = {"diff"};
  d.requires_features = {"attachments.recv:1.0"};
  d.requires_reverse_tools = std::vector<std::string>{};
  d.optional_reverse_tools = std::vector<std::string>{"read_file"};
  d.workspace_mode = "workspace";
  d.tool_policy = ToolPolicy{std::vector<std::string>{"Read"}, std::nullopt, std::nullopt};
  auto json = codec::from_json<CapabilityDescriptor>(codec::to_json(d));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(codec::to_debug(*json), codec::to_debug(d));
  auto value = codec::from_value<CapabilityDescriptor>(codec::to_value(d));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, d);
  auto cbor = codec::to_cbor(d);
  // 0xb1 is 0xa0 + 17. Up to 23 pairs fit into the head byte itself, so the first byte is enough
  // to check the count.
  EXPECT_EQ(cbor[0], 0xb1);  // all seventeen members
  EXPECT_NE(hex(cbor).find(text_hex("latencyMs") + "1b0000000100000000"), std::string::npos);
  EXPECT_NE(hex(cbor).find(text_hex("taskExamples") + "80"), std::string::npos);
  auto buffered = read_in_manifest(cbor);
  ASSERT_TRUE(buffered) << buffered.error().message();
  EXPECT_EQ(codec::to_debug(*buffered), codec::to_debug(d));
  // The value form lists members by name.
  EXPECT_EQ(codec::to_json(codec::to_value(d)).substr(0, 11), R"({"accepts":)");
  EXPECT_EQ(codec::to_json(codec::to_value(minimal())).substr(0, 15), R"({"description":)");
  // Empty lists that are left out; present empty optional lists are written.
  CapabilityDescriptor e = minimal();
  e.requires_reverse_tools = std::vector<std::string>{};
  EXPECT_EQ(codec::to_json(e).find("accepts"), std::string::npos);
  EXPECT_NE(codec::to_json(e).find(R"("requiresReverseTools":[])"), std::string::npos);
  // Five required members plus the one empty but present list make six; the empty accepts is not
  // counted.
  EXPECT_EQ(codec::to_cbor(e)[0], 0xa6);
}

TEST(CapabilityDescriptor, ReadingRules) {
  // The outer braces are left off so that each case can append members, starting with its own
  // comma. This text is 90 characters long, so appended text starts at column 92.
  const std::string base =
      R"("id":"echo","shortDescription":"Echo","description":"d","inputSchema":{},"outputSchema":{})";
  auto read = [&](const std::string& extra) {
    return codec::from_json<CapabilityDescriptor>("{" + base + extra + "}");
  };
  // emits is read as another name for experimentalEmits, while the unknown state and lastFailure
  // are skipped. Writing uses just the main name, so the alias does not reappear.
  auto emits = read(R"(,"emits":["x"],"state":"available","lastFailure":null)");
  ASSERT_TRUE(emits) << emits.error().message();
  EXPECT_EQ(emits->experimental_emits, std::vector<std::string>{"x"});
  EXPECT_EQ(codec::to_json(*emits).find("\"emits\""), std::string::npos);
  EXPECT_TRUE(emits->accepts.empty() && emits->requires_features.empty());
  EXPECT_FALSE(emits->type || emits->task_examples || emits->tool_policy);

  struct Case {
    std::string extra, error;
  };
  // Columns point at the end of the offending token. For accepts that is the brace, the 90
  // characters of base and the 15 of the added text, 106 in all. The alias and the main name fill
  // one member, so having both is a duplicate, found at the end of the second key: 1 + 90 + 34 =
  // 125.
  for (const Case& c : {
           Case{R"(,"emits":["x"],"experimentalEmits":["y"])",
                "duplicate field `experimentalEmits` at line 1 column 125"},
           Case{R"(,"accepts":null)",
                "invalid type: null, expected a sequence at line 1 column 106"},
           Case{R"(,"latencyMs":-1)",
                "invalid value: integer `-1`, expected u64 at line 1 column 106"},
           Case{R"(,"latencyMs":1.5)",
                "invalid type: floating point `1.5`, expected u64 at line 1 column 107"},
           Case{R"(,"type":"Tool")",
                "unknown variant `Tool`, expected one of `tool`, `agent`, `workflow` at line 1 "
                "column 105"},
       }) {
    auto r = read(c.extra);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error().message(), c.error) << c.extra;
  }
  auto workflow = read(R"(,"type":{"workflow":null})");
  ASSERT_TRUE(workflow) << workflow.error().message();
  EXPECT_EQ(workflow->type, CapabilityKind::workflow);
  // Both schemas are missing too, but only the first absent member in declaration order is named.
  auto missing = codec::from_json<CapabilityDescriptor>(R"({"id":"x","description":"d"})");
  EXPECT_EQ(missing.error().message(), "missing field `shortDescription` at line 1 column 28");
  // Position takes the place of names in an array, so four elements stop at the required output
  // schema.
  auto short_array = codec::from_json<CapabilityDescriptor>(R"(["x","s","d",{}])");
  EXPECT_EQ(short_array.error().message(),
            "invalid length 4, expected struct CapabilityDescriptor with 17 elements at line 1 "
            "column 16");
}

TEST(CapabilityDescriptor, BufferedKeysAndKinds) {
  {  // position 16 is toolPolicy, 17 is ignored, a byte-string key names a member
    CborBuilder b;
    // The head counts the five required members and the two numbered keys below.
    b.map(7).bytes_item("id").text("echo").kv("shortDescription", "Echo").kv("description", "d");
    b.text("inputSchema").raw({0xa0}).text("outputSchema").raw({0xa0});
    // Positions count from 0, so the seventeen members end at 16. Key 17 lies past them and is
    // skipped with its value, like an unknown name.
    b.uint(16).map(0).uint(17).text("ignored");
    auto r = read_in_manifest(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, "echo");
    EXPECT_EQ(r->tool_policy, ToolPolicy{});
  }
  // The value of want matters only when error is empty; failing cases leave it at its default.
  struct Case {
    std::string what;
    std::vector<std::uint8_t> type_value;
    std::string error;  // empty: reads as `want`
    CapabilityKind want = CapabilityKind::tool;
  };
  // Builds a map of one pair whose key is a number or a text, chosen at compile time from the type
  // of key. The value is appended as raw CBOR and must be exactly one item.
  auto map1 = [](auto key, std::initializer_list<std::uint8_t> value) {
    CborBuilder b;
    b.map(1);
    if constexpr (std::is_integral_v<decltype(key)>)
      b.uint(key);
    else
      b.text(key);
    return b.raw(value).bytes;
  };
  // A variant inside a map needs an empty map, 0xa0, as its value here. CBOR null, 0xf6, is
  // refused, although JSON text accepts {"workflow":null}. Index 3 fails because tool, agent and
  // workflow take 0 to 2.
  for (const Case& c : {
           Case{"index 0", map1(0, {0xa0}), "", CapabilityKind::tool},
           Case{"name with empty map", map1("agent", {0xa0}), "", CapabilityKind::agent},
           Case{"bytes", CborBuilder{}.bytes_item("workflow").bytes, "", CapabilityKind::workflow},
           Case{"null value", map1("tool", {0xf6}), "invalid type: Option value, expected unit"},
           Case{"index 3", map1(3, {0xa0}),
                "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           Case{"two keys", CborBuilder{}.map(2).kv("tool", "").kv("agent", "").bytes,
                "invalid value: map, expected map with a single key"},
           Case{"number", {0x01}, "invalid type: integer `1`, expected string or map"},
       }) {
    CborBuilder b;
    b.map(6);
    five_members(b);
    b.text("type").raw(c.type_value);
    auto r = read_in_manifest(b.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->type, c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(CapabilityDescriptor, ToolPolicyAndManifestKind) {
  EXPECT_EQ(codec::to_cbor(ToolPolicy{}), std::vector<std::uint8_t>{0xa0});
  EXPECT_EQ(codec::to_json(ToolPolicy{}), "{}");
  // Each of the three lists can be absent on its own: the empty first one is written as [], the
  // absent middle one leaves no key.
  ToolPolicy p{std::vector<std::string>{}, std::nullopt, std::vector<std::string>{"x"}};
  EXPECT_EQ(codec::to_json(p), R"({"allowedTools":[],"externalTools":["x"]})");
  // The array form has no names to show what was left out, so absent lists need a null in their
  // place and two elements are too few.
  auto arr = codec::from_json<ToolPolicy>(R"([null,null,["x"]])");
  ASSERT_TRUE(arr);
  auto short_arr = codec::from_json<ToolPolicy>(R"([null,null])");
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error().message(),
            "invalid length 2, expected struct ToolPolicy with 3 elements at line 1 column 11");
  auto not_struct = codec::from_json<ToolPolicy>("true");
  EXPECT_EQ(not_struct.error().message(),
            "invalid type: boolean `true`, expected struct ToolPolicy at line 1 column 4");

  auto llm = manifest_kind_from_text("llm");
  ASSERT_TRUE(llm);
  EXPECT_EQ(*llm, ManifestKind::llm);
  // Matching is exact in case, and the message has no line and column because the function gets a
  // bare name and not a document.
  auto upper = manifest_kind_from_text("LLM");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(),
            "unknown variant `LLM`, expected one of `llm`, `workflow`, `agent`, `bridge`, `tool`");
}

TEST(CapabilityDescriptor, WorkspaceModeShownToClients) {
  // An absent mode needs no workspace, and neither do the listed off words, which are compared
  // without regard to case or surrounding blanks. Whatever else is given counts as needing one, so
  // an unknown word such as yes answers true.
  EXPECT_FALSE(workspace_mode_needs_workspace(std::nullopt));
  for (const char* none : {"", " Off ", "none", "FALSE", "disabled"})
    EXPECT_FALSE(workspace_mode_needs_workspace(std::string(none))) << none;
  for (const char* needed : {"workspace", "trusted", "yes"})
    EXPECT_TRUE(workspace_mode_needs_workspace(std::string(needed))) << needed;
}

// --- derived tags ---

TEST(DerivedTags, WritesOnlyWhatIsThere) {
  EXPECT_EQ(codec::to_cbor(DerivedTags{}), std::vector<std::uint8_t>{0xa0});
  EXPECT_EQ(codec::to_json(DerivedTags{}), "{}");
  auto empty = codec::from_json<DerivedTags>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DerivedTags{});
  DerivedTags one;
  // One filled list gives a map of one pair, 0xa1; the other lists are empty and are left out.
  one.can_do = {"translate text"};
  EXPECT_EQ(codec::to_cbor(one)[0], 0xa1);
}

TEST(DerivedTags, ExtractedAtForms) {
  const DateTime base = *parse_rfc3339("2025-03-01T08:05:09Z");
  struct Case {
    DateTime at;
    std::string text;
  };
  using std::chrono::nanoseconds;
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
  // 250,000,000 ns gives .250, 1,000 ns gives .000001 and 1 ns needs all nine.
  for (const Case& c : {Case{base, "2025-03-01T08:05:09Z"},
                        Case{base + nanoseconds(250'000'000), "2025-03-01T08:05:09.250Z"},
                        Case{base + nanoseconds(1'000), "2025-03-01T08:05:09.000001Z"},
                        Case{base + nanoseconds(1), "2025-03-01T08:05:09.000000001Z"}}) {
    DerivedTags t;
    t.extracted_at = c.at;
    EXPECT_EQ(codec::to_json(t), R"({"extractedAt":")" + c.text + "\"}");
  }
  // The time is kept as an instant and not as its text, so 10:05:09 at +02:00 is written as
  // 08:05:09Z and the offset is gone.
  auto offset = codec::from_json<DerivedTags>(R"({"extractedAt":"2025-03-01T10:05:09+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(codec::to_json(*offset), R"({"extractedAt":"2025-03-01T08:05:09Z"})");
  auto date_only = codec::from_json<DerivedTags>(R"({"extractedAt":"2025-03-01"})");
  ASSERT_FALSE(date_only);
  // Only the first 22 characters, the reason itself, are compared; what follows them is left open.
  EXPECT_EQ(date_only.error().message().substr(0, 22), "premature end of input");
  auto not_text = codec::from_json<DerivedTags>(R"({"extractedAt":5})");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(
      not_text.error().message(),
      "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line "
      "1 column 16");
  // An empty list is expressed by leaving the key out; null is not accepted in its place.
  auto null_list = codec::from_json<DerivedTags>(R"({"canDo":null})");
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error().message(),
            "invalid type: null, expected a sequence at line 1 column 13");
}

TEST(DerivedTags, BufferedPositions) {
  CborBuilder t;
  // Derived tags have eleven positions, 0 to 10. Key 10 is the descriptor digest, and key 11 is
  // past the end and skipped.
  t.map(2).uint(10).text("abc").uint(11).text("ignored");
  CborBuilder b;
  b.map(6);
  five_members(b);
  b.text("derivedTags").raw(t.bytes);
  auto r = read_in_manifest(b.bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->derived_tags->descriptor_sha256, "abc");
  // Twelve elements, one more than there are members: six empty lists, then nulls for the members
  // that may be absent. An extra element in an array is an error, where an extra numbered key in a
  // map is ignored.
  CborBuilder too_long;
  too_long.array(12);
  for (int i = 0; i < 6; ++i) too_long.array(0);
  for (int i = 6; i < 12; ++i) too_long.raw({0xf6});
  CborBuilder c;
  c.map(6);
  five_members(c);
  c.text("derivedTags").raw(too_long.bytes);
  auto bad = read_in_manifest(c.bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length 12, expected 11 elements in sequence");
}

// The digests are pinned: SHA-256 of the compact, key-sorted texts
//   {"description":"Echoes its input","id":"echo","inputSchema":{"type":"object"},
//    "outputSchema":null,"shortDescription":"Echo"}
// and, for the fuller descriptor (latencyMs and derivedTags left out, "É" as raw UTF-8),
//   {"accepts":["text/plain"],"description":"Échoes its input","id":"echo","inputSchema":
//    {"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},
//    "outputSchema":null,"shortDescription":"Echo","taskExamples":["say hi"],"type":"tool"}
TEST(DerivedTags, DescriptorHash) {
  CapabilityDescriptor d = minimal();
  // The hash is taken over the value tree, whose sorted members make it independent of the order
  // in which the struct declares them.
  const std::string h = descriptor_hash(codec::to_value(d));
  EXPECT_EQ(h, "77231fc865b845c1359d979e90abf2e091f172cf1da345e0f8165a25e82facf0");

  CapabilityDescriptor full = d;
  full.description = "\u00c9choes its input";
  // The keys are given out of order on purpose to the digest: type, required, properties here, but
  // sorted in the hashed text, so nested objects are covered too.
  full.input_schema = nlohmann::json::parse(
      R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"}}})");
  full.latency_ms = 12;
  full.type = CapabilityKind::tool;
  full.task_examples = std::vector<std::string>{"say hi"};
  full.derived_tags = DerivedTags{{"x"}};
  full.accepts = {"text/plain"};
  EXPECT_EQ(descriptor_hash(codec::to_value(full)),
            "4ff2d1680e0db91fd6fe95ec0cfdd5ccea2128a56474cf5776242ec36b9793cf");

  // What the announcer or the node adds later does not change the digest.
  CapabilityDescriptor later = d;
  later.latency_ms = 12;
  later.derived_tags = DerivedTags{{"x"}};
  EXPECT_EQ(descriptor_hash(codec::to_value(later)), h);
  // Works on the value tree directly because these three members have no place in
  // CapabilityDescriptor. They must be left out of the hash as well.
  nlohmann::json announced = codec::to_value(d);
  announced["vectorF32"] = {{"b", ""}, {"n", 0}};
  announced["multiaddrs"] = {"/ip4/1.2.3.4/tcp/1"};
  announced["lastSeen"] = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(descriptor_hash(announced), h);
  // The counterpart to the checks above: a member that describes the capability itself must change
  // the digest, or a hash that left out too much would pass.
  CapabilityDescriptor changed = d;
  changed.short_description = "Echo!";
  EXPECT_NE(descriptor_hash(codec::to_value(changed)), h);
}

}  // namespace
}  // namespace zelk::protocol
