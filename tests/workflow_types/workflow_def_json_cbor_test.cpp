// Workflow definitions in JSON text, JSON values, direct CBOR and buffered CBOR content.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "workflow_types/workflow_def.h"

namespace zelk::workflow_types::spec {
namespace {

// A bad literal fails the test but still returns empty bytes, so the caller goes on without
// reading an empty result. EXPECT is needed because the ASSERT macros return void and cannot be
// used in a function with a result.
Bytes unhex(std::string_view h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b) << h;
  return b.value_or(Bytes{});
}

// The reader of a definition held in a tagged peer reply: buffered first, then read.
Result<WorkflowDef> from_buffered_cbor(const Bytes& bytes) {
  // The low-level readers report errors by throwing DecodeFailure; the catch turns that into a
  // Result with the same message and kind, so this path can stand beside the codec's own entry
  // points.
  try {
    codec::CborReader r(bytes);
    // The item becomes a generic tree first, and the fields are matched against that tree
    // afterwards. This is a different route from from_cbor and has its own rules for keys.
    const codec::Content c = r.read_content();
    WorkflowDef v;
    codec::read_value(codec::ContentReader{c, codec::Flavor::cbor}, v);
    return v;
  } catch (codec::DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
}

// The first node leaves both optionals empty, and the second fills every member with something
// other than its default, so a round trip covers both shapes. 0.7 has no exact binary form, which
// exposes any change between 32 and 64 bits.
WorkflowDef sample() {
  return {"flow",
          "two steps",
          {{"topic", "", true}},
          {{"draft", "writer", "{{input.topic}}", {}, {}, std::nullopt, std::nullopt, true},
           {"review", "critic", "{{node.draft.text}}", {"draft"}, {"peerA"}, 0.7f, 30, false}}};
}

TEST(WorkflowDefEncodings, NodeWithOnlyItsRequiredMembersTakesTheDefaults) {
  const std::string json = R"({"name":"w","nodes":[{"id":"a","role":"writer","input":"x"}]})";
  // The same definition as direct CBOR:
  // {"name":"w","nodes":[{"id":"a","role":"writer","input":"x"}]}
  const Bytes cbor = unhex(
      "a2646e616d65617765"
      "6e6f64657381a3626964616164726f6c6566777269746572"
      "65696e7075746178");
  // The four routes must agree on the defaults: JSON text, a parsed JSON value, direct CBOR and
  // buffered CBOR. The index printed on failure follows this order.
  std::vector<Result<WorkflowDef>> readings;
  readings.push_back(codec::from_json<WorkflowDef>(json));
  readings.push_back(codec::from_value<WorkflowDef>(nlohmann::json::parse(json)));
  readings.push_back(codec::from_cbor<WorkflowDef>(cbor));
  readings.push_back(from_buffered_cbor(cbor));
  const WorkflowDef want{
      "w", "", {}, {{"a", "writer", "x", {}, {}, std::nullopt, std::nullopt, true}}};
  for (std::size_t i = 0; i < readings.size(); ++i) {
    ASSERT_TRUE(readings[i]) << i << ": " << readings[i].error().message();
    EXPECT_EQ(*readings[i], want) << i;
  }
}

TEST(WorkflowDefEncodings, JsonReadingAcceptsWhatTheRulesAllow) {
  // The check is a plain function pointer, which works because the lambdas in the table capture
  // nothing.
  struct Case {
    const char* json;
    void (*check)(const WorkflowDef&);
  };
  const Case cases[] = {
      {R"({"name":"w","inputs":[{"name":"q"}],"nodes":[{"id":"a","role":"r","input":"i","critical":false}]})",
       [](const WorkflowDef& d) {
         // The two flags have opposite defaults: an input is not required unless it says so, while
         // a node is critical unless it says otherwise.
         EXPECT_FALSE(d.inputs[0].required);
         EXPECT_EQ(d.inputs[0].description, "");
         EXPECT_FALSE(d.nodes[0].critical);
       }},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","min_similarity":1,"timeout_secs":null}]})",
       [](const WorkflowDef& d) {
         // An integer is accepted where a float is expected, and null stands for an unset
         // optional.
         EXPECT_EQ(d.nodes[0].min_similarity, 1.0f);
         EXPECT_EQ(d.nodes[0].timeout_secs, std::nullopt);
       }},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","min_similarity":null}]})",
       [](const WorkflowDef& d) { EXPECT_EQ(d.nodes[0].min_similarity, std::nullopt); }},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","min_similarity":1e39}]})",
       [](const WorkflowDef& d) {
         // 1e39 is beyond the largest 32-bit float, about 3.4e38, and becomes infinity instead of
         // an error. ASSERT returns from this lambda alone, which is enough to guard the
         // dereference below it.
         ASSERT_TRUE(d.nodes[0].min_similarity);
         EXPECT_TRUE(std::isinf(*d.nodes[0].min_similarity));
       }},
      {R"({"version":3,"name":"w","nodes":[{"id":"a","role":"r","input":"i","Critical":false,"timeoutSecs":9}]})",
       [](const WorkflowDef& d) {
         // Unknown members are ignored and names are case-sensitive, so "Critical" and
         // "timeoutSecs" change nothing and the defaults remain.
         EXPECT_TRUE(d.nodes[0].critical);
         EXPECT_EQ(d.nodes[0].timeout_secs, std::nullopt);
       }},
      {R"(["w", "", [], []])", [](const WorkflowDef& d) { EXPECT_TRUE(d.nodes.empty()); }},
      {R"(["w", "d", [["q"]], [["a", "writer", "text"]]])",
       [](const WorkflowDef& d) {
         // Arrays are read by position, and trailing members with defaults may be left out: one
         // element is enough for an input and three for a node.
         EXPECT_EQ(d.inputs[0], (InputDef{"q", "", false}));
         EXPECT_EQ(d.nodes[0],
                   (NodeDef{"a", "writer", "text", {}, {}, std::nullopt, std::nullopt, true}));
       }},
      // Readers judge no graph: repeated ids and unknown deps pass.
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","deps":["zz"]},{"id":"a","role":"r","input":"i"}]})",
       [](const WorkflowDef& d) { EXPECT_EQ(d.nodes.size(), 2u); }},
  };
  for (const Case& c : cases) {
    auto d = codec::from_json<WorkflowDef>(c.json);
    ASSERT_TRUE(d) << c.json << ": " << d.error().message();
    c.check(*d);
  }
}

TEST(WorkflowDefEncodings, JsonReadingFailures) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Columns count from 1 and point at the last byte read when the error was noticed. In the first
  // row null fills columns 27 to 30, so 30 is reported. A repeated key is caught at the end of the
  // key, before its value, but a missing member is known only at the closing brace. If several are
  // missing, the first in declaration order is named. Null is refused for members that are not
  // optional, such as description and critical.
  const Case cases[] = {
      {R"({"name":"w","description":null,"nodes":[]})",
       "invalid type: null, expected a string at line 1 column 30"},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","timeout_secs":-5}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 71"},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","timeout_secs":2.5}]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 72"},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","critical":null}]})",
       "invalid type: null, expected a boolean at line 1 column 69"},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","deps":"a"}]})",
       "invalid type: string \"a\", expected a sequence at line 1 column 64"},
      {R"({"name":"w","nodes":[{"id":"a","id":"b","role":"r","input":"i"}]})",
       "duplicate field `id` at line 1 column 35"},
      {R"({"name":"w","nodes":[{"id":"a","input":"i"}]})",
       "missing field `role` at line 1 column 43"},
      {R"({"name":"w","nodes":[{"input":"i"}]})", "missing field `id` at line 1 column 34"},
      {R"({"name":"w","inputs":[]})", "missing field `nodes` at line 1 column 24"},
      {R"({"description":"d"})", "missing field `name` at line 1 column 19"},
      {R"(["w"])",
       "invalid length 1, expected struct WorkflowDef with 4 elements at line 1 column 5"},
      {R"(["w", "", [], [], 5])", "trailing characters at line 1 column 19"},
      {R"({"name":"w","nodes":[["a", "writer"]]})",
       "invalid length 2, expected struct NodeDef with 8 elements at line 1 column 36"},
      {R"({"name":"w","nodes":["a"]})",
       "invalid type: string \"a\", expected struct NodeDef at line 1 column 24"},
      {R"({"name":"w","nodes":[{"id":"a","role":"r","input":"i","min_similarity":"x"}]})",
       "invalid type: string \"x\", expected f32 at line 1 column 74"},
      {R"("w")", "invalid type: string \"w\", expected struct WorkflowDef at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto d = codec::from_json<WorkflowDef>(c.json);
    ASSERT_FALSE(d) << c.json;
    // The whole message is compared, position included, so a change in wording or in the moment of
    // detection shows up here.
    EXPECT_EQ(d.error().message(), c.error) << c.json;
  }
  // A JSON value keeps the later of two equal keys; arrays may not be longer than the struct.
  auto later = codec::from_value<WorkflowDef>(nlohmann::json::parse(R"({"name":"w","nodes":[]})"));
  ASSERT_TRUE(later);
  // The same surplus element gives "trailing characters" when read from text. A parsed value knows
  // its length but no longer its place in the text, hence the other message without line and
  // column.
  auto longer = codec::from_value<WorkflowDef>(nlohmann::json::parse(R"(["w","",[],[],1])"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "invalid length 5, expected fewer elements in array");
}

TEST(WorkflowDefEncodings, TextAndValueWriters) {
  // The text writer keeps declaration order. Empty strings and lists are written out, while unset
  // optionals are left out, so the first node has neither min_similarity nor timeout_secs. The
  // threshold is printed with the few digits that identify the 32-bit value.
  EXPECT_EQ(
      codec::to_json(sample()),
      R"({"name":"flow","description":"two steps","inputs":[{"name":"topic","description":"","required":true}],)"
      R"("nodes":[{"id":"draft","role":"writer","input":"{{input.topic}}","deps":[],"different_from":[],"critical":true},)"
      R"({"id":"review","role":"critic","input":"{{node.draft.text}}","deps":["draft"],"different_from":["peerA"],)"
      R"("min_similarity":0.7,"timeout_secs":30,"critical":false}]})");
  // The value form sorts members and holds the threshold widened from 32 bits.
  EXPECT_EQ(
      codec::to_json(codec::to_value(sample())),
      R"({"description":"two steps","inputs":[{"description":"","name":"topic","required":true}],"name":"flow",)"
      R"("nodes":[{"critical":true,"deps":[],"different_from":[],"id":"draft","input":"{{input.topic}}","role":"writer"},)"
      R"({"critical":false,"deps":["draft"],"different_from":["peerA"],"id":"review","input":"{{node.draft.text}}",)"
      R"("min_similarity":0.699999988079071,"role":"critic","timeout_secs":30}]})");
  // Both spellings of the threshold, 0.7 and 0.699999988079071, must narrow to the same 32-bit
  // float when read back.
  for (const std::string& text :
       {codec::to_json(sample()), codec::to_json(codec::to_value(sample()))}) {
    auto back = codec::from_json<WorkflowDef>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->nodes[1].min_similarity, 0.7f);
  }
  // Not finite: null in both JSON forms, which reads back as none.
  WorkflowDef odd = sample();
  odd.nodes[0].min_similarity = std::numeric_limits<float>::infinity();
  const std::string text = codec::to_json(odd);
  // The member stays in the text with the value null, unlike an unset optional, which is not
  // written at all. The round trip therefore loses the infinity.
  EXPECT_NE(text.find(R"("different_from":[],"min_similarity":null,"critical")"),
            std::string::npos);
  EXPECT_TRUE(codec::to_value(odd)["nodes"][0]["min_similarity"].is_null());
  auto back = codec::from_json<WorkflowDef>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nodes[0].min_similarity, std::nullopt);
}

TEST(WorkflowDefEncodings, CborLayout) {
  // With both optionals unset the map head counts six members (a6). It must match the number of
  // pairs written, so setting both optionals below raises it to a8.
  NodeDef bare{"a", "r", "i", {}, {}, std::nullopt, std::nullopt, true};
  EXPECT_EQ(hex_encode(codec::to_cbor(bare)),
            "a6"
            "626964"
            "6161"
            "64726f6c65"
            "6172"
            "65696e707574"
            "6169"
            "6464657073"
            "80"
            "6e646966666572656e745f66726f6d"
            "80"
            "68637269746963616c"
            "f5");
  NodeDef full = bare;
  // 0.5 would fit a 16-bit float without loss, but the writer keeps the 32-bit form (fa) and does
  // not shrink it.
  full.min_similarity = 0.5f;
  full.timeout_secs = 10;
  full.critical = false;
  const std::string both = hex_encode(codec::to_cbor(full));
  EXPECT_EQ(both.substr(0, 2), "a8");
  EXPECT_NE(both.find("6e6d696e5f73696d696c6172697479"
                      "fa3f000000"),
            std::string::npos);
  EXPECT_NE(both.find("6c74696d656f75745f73656373"
                      "0a"),
            std::string::npos);
  // CBOR holds integers up to 23 in the head byte, so 10 is the single byte 0a, while 30 needs the
  // head 18 followed by 1e.
  full.timeout_secs = 30;
  full.min_similarity = std::numeric_limits<float>::infinity();
  const std::string wide = hex_encode(codec::to_cbor(full));
  EXPECT_NE(wide.find("6c74696d656f75745f73656373"
                      "181e"),
            std::string::npos);
  // CBOR keeps the infinity as a float, whereas the JSON writers turn it into null.
  EXPECT_NE(wide.find("fa7f800000"), std::string::npos);
  // All four members are written even when empty: the description as an empty string (60) and both
  // lists as empty arrays (80).
  EXPECT_EQ(hex_encode(codec::to_cbor(WorkflowDef{"w", "", {}, {}})),
            "a4"
            "646e616d65"
            "6177"
            "6b6465736372697074696f6e"
            "60"
            "66696e70757473"
            "80"
            "656e6f646573"
            "80");
  // Full equality can be asked for here because the threshold travels with all of its 32 bits.
  auto back = codec::from_cbor<WorkflowDef>(codec::to_cbor(sample()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
}

// The cap-list reply reads nodes straight from CBOR maps, strictly by item type.
TEST(WorkflowDefEncodings, DirectCborNodeReading) {
  // Three complete pairs shared by the rows. A row that adds one more pair must therefore open
  // with a4, a map of four.
  const std::string head =
      "6269646161"
      "64726f6c656172"
      "65696e7075746169";  // id, role, input
  const std::string sim = "6e6d696e5f73696d696c6172697479";
  const std::string timeout = "6c74696d656f75745f73656373";
  // When ok is false, the two expected values are not looked at.
  struct Case {
    std::string hex;
    std::optional<float> min_similarity;
    std::optional<std::uint64_t> timeout_secs;
    bool ok;
  };
  // The threshold must be a 32-bit float: the 64-bit and 16-bit forms of the same 0.5 are refused.
  // The timeout may be an unsigned integer of any width, so an eight-byte 5 passes, but a negative
  // number or a float does not. Null or undefined leaves an optional unset, yet null is refused
  // for critical, which is not optional.
  const Case cases[] = {
      {"a4" + head + sim + "fa3f000000", 0.5f, std::nullopt, true},
      {"a4" + head + sim + "fb3fe0000000000000", std::nullopt, std::nullopt, false},
      {"a4" + head + sim + "f93800", std::nullopt, std::nullopt, false},
      {"a4" + head + sim + "f7", std::nullopt, std::nullopt, true},
      {"a4" + head + timeout + "1b0000000000000005", std::nullopt, 5, true},
      {"a4" + head + timeout + "f6", std::nullopt, std::nullopt, true},
      {"a4" + head + timeout + "24", std::nullopt, std::nullopt, false},
      {"a4" + head + timeout + "f93c00", std::nullopt, std::nullopt, false},
      // Indefinite map; an unknown key's nested map is skipped whole.
      {"bf" + head +
           "63787878"
           "a1616101" +
           timeout +
           "01"
           "ff",
       std::nullopt, 1, true},
      // A key given as a byte string.
      {"a3"
       "426964"
       "6161"
       "64726f6c656172"
       "65696e7075746169",
       std::nullopt, std::nullopt, false},
      // An array form is not read here.
      {"83616161726169", std::nullopt, std::nullopt, false},
      {"a4" + head +
           "68637269746963616c"
           "f6",
       std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto n = codec::from_cbor<NodeDef>(unhex(c.hex));
    ASSERT_EQ(n.has_value(), c.ok) << c.hex << (n ? "" : ": " + n.error().message());
    // A refused row holds no node, so the loop must move on before the dereferences below.
    if (!c.ok) continue;
    EXPECT_EQ(n->min_similarity, c.min_similarity) << c.hex;
    EXPECT_EQ(n->timeout_secs, c.timeout_secs) << c.hex;
    // None of the accepted rows carries this member, so it must come out with its default.
    EXPECT_TRUE(n->critical);
  }
  // The fourth pair repeats the id from the shared head. The message has no line or column, as the
  // input is binary.
  auto dup = codec::from_cbor<NodeDef>(unhex("a4" + head +
                                             "626964"
                                             "6162"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `id`");
}

// A definition inside a buffered peer reply: keys by name, by byte string or by position.
TEST(WorkflowDefEncodings, BufferedContentReading) {
  using codec::Content;
  // Builds a definition whose name and nodes keys are supplied by the caller, so one shape can be
  // read with different kinds of key. The parameters are named after the positions of those
  // members, 0 and 3.
  auto def_map = [](Content k0, Content k3) {
    Content m = Content::of(Content::Kind::map);
    Content nodes = Content::of(Content::Kind::seq);
    m.pairs.push_back({std::move(k0), Content::string("w")});
    // Position 7 lies past the four members, numbered 0 to 3, so the reader has to skip the pair
    // and not fail on it.
    m.pairs.push_back({Content::unsigned_int(7), Content::string("ignored")});
    m.pairs.push_back({std::move(k3), std::move(nodes)});
    return m;
  };
  // Reads a tree built by hand, with no bytes involved, and turns a thrown DecodeFailure into an
  // Error so that its message can be compared.
  auto read = [](const Content& c) -> Result<WorkflowDef> {
    try {
      WorkflowDef v;
      codec::read_value(codec::ContentReader{c, codec::Flavor::cbor}, v);
      return v;
    } catch (codec::DecodeFailure& f) {
      return Error(f.message);
    }
  };
  auto by_position = read(def_map(Content::unsigned_int(0), Content::unsigned_int(3)));
  ASSERT_TRUE(by_position) << by_position.error().message();
  EXPECT_EQ(by_position->name, "w");
  // Keys given as byte strings are accepted on this route, although the direct reader above
  // refuses them.
  auto by_bytes = read(def_map(Content::bytes("name"), Content::bytes("nodes")));
  ASSERT_TRUE(by_bytes) << by_bytes.error().message();

  // A boolean can name no member, whether by text or by position, so reading fails on the key
  // itself.
  Content bad_key = def_map(Content::boolean(true), Content::string("nodes"));
  EXPECT_EQ(read(bad_key).error().message(),
            "invalid type: boolean `true`, expected field identifier");
  // The first four items fit the members in order, two strings and then two lists, so the fifth is
  // the sole reason for the refusal.
  Content seq = Content::of(Content::Kind::seq);
  for (int i = 0; i < 5; ++i)
    seq.items.push_back(i < 2 ? Content::string("x") : Content::of(Content::Kind::seq));
  EXPECT_EQ(read(seq).error().message(), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(read(Content::string("w")).error().message(),
            "invalid type: string \"w\", expected struct WorkflowDef");
}

}  // namespace
}  // namespace zelk::workflow_types::spec
