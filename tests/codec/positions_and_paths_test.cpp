/*
 * Decodes hand-built CBOR and JSON text to fix when an integer may stand for a field or variant
 * name, and which path a tracked read puts before its message. The CBOR cases run by check are
 * spaced hex that bytes_of turns into bytes, and they share a prefix that places the strategy
 * inside a tagged message, where members are buffered. The tracked cases compare whole messages,
 * and the deepest are also read untracked to show that the path is the only difference.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "sample_types.h"

namespace zelk::codec::sample {

// A request body with a word member.
struct Step {
  std::string name;
  Phase phase = Phase::created;
};
ZELK_CODEC(Step);

using codec::field;
ZELK_DEFINE_STRUCT(Step, "Step", field("name", &Step::name), field("phase", &Step::phase));

namespace {

// Spaces only group the digits for the eye and are erased from the local copy. What is left must
// be valid hex, since the result is dereferenced directly.
std::vector<std::uint8_t> bytes_of(std::string hex) {
  std::erase(hex, ' ');
  return *hex_decode(hex);
}

struct Case {
  std::string hex;
  const char* error;  // nullptr: decodes
};

// ASSERT_FALSE returns from the function, which must therefore be void. A case that decodes
// against expectation ends the list, while a wrong message is reported and the loop goes on.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = from_cbor<Message>(bytes_of(c.hex));
    if (!c.error) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.hex << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().message(), c.error) << c.hex;
    }
  }
}

// {"type":"wrap","env":{"id":"e", <strategy key>: {"kind": <tag>}}}
const std::string kWrap = "a2 6474797065 6477726170 63656e76 a2 626964 6165 ";

// CBOR can write one number with heads of several widths: 01 holds it directly, 18 adds one byte,
// 19 two, 1a four and 1b eight. The two- and four-byte heads are refused as names although the
// number is the same.
TEST(BufferedPositions, OnlyOneAndEightByteIntegersNamePositions) {
  // Position 1 of Envelope is "strategy"; position 0 of SessionStrategy is "stateless".
  check({
      Case{kWrap + "01 a1 646b696e64 00", nullptr},
      Case{kWrap + "18 01 a1 646b696e64 18 00", nullptr},
      Case{kWrap + "1b 0000000000000001 a1 646b696e64 1b 0000000000000000", nullptr},
      Case{kWrap + "19 0001 a1 646b696e64 00",
           "invalid type: integer `1`, expected field identifier"},
      Case{kWrap + "1a 00000001 a1 646b696e64 00",
           "invalid type: integer `1`, expected field identifier"},
      Case{kWrap + "01 a1 646b696e64 19 0000",
           "invalid type: integer `0`, expected variant identifier"},
      Case{kWrap + "01 a1 646b696e64 1a 00000000",
           "invalid type: integer `0`, expected variant identifier"},
  });
  // A word named by position in its one-key map form follows the same rule.
  EXPECT_EQ(*from_cbor<Phase>(bytes_of("a1 01 a0")), Phase::running);
  // Phase counts created as 0, running as 1 and completed as 2. The empty map a0 is the unit value
  // that goes with the word.
  EXPECT_EQ(*from_cbor<Phase>(bytes_of("a1 1b 0000000000000002 a0")), Phase::completed);
  auto wide = from_cbor<Phase>(bytes_of("a1 19 0001 a0"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid type: integer `1`, expected variant identifier");
  // As a value, an integer of any head width is the same number.
  auto n = from_cbor<std::vector<std::uint64_t>>(bytes_of("83 01 19 0001 1a 00000001"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<std::uint64_t>{1, 1, 1}));
}

TEST(BufferedValues, DateTimeTakesTextStringsOnly) {
  // Fallback's "since" (a date-time) given as a byte string holding a valid date-time.
  const std::string fallback = kWrap + "68 7374726174656779 a3 646b696e64 68 66616c6c6261636b " +
                               "656f72646572 80 65 73696e6365 ";
  // Both cases carry the same twenty bytes and differ only in the head, 74 for text and 54 for
  // bytes, so the refusal can only come from the type.
  check({
      Case{fallback + "74 323032342d30312d30325430333a30343a30355a", nullptr},
      Case{fallback + "54 323032342d30312d30325430333a30343a30355a",
           "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
  });
}

TEST(TrackedPaths, TagsAndWordsNameTheirStep) {
  struct PathCase {
    const char* body;
    const char* error;
  };
  // Members appear in a path by name and array elements by index, so the tag is strategy.kind in
  // an object and strategy[0] in an array. The last case stops at strategy, and its column lies
  // past the -1, which ends at column 67.
  for (const PathCase& c : {
           PathCase{R"({"id":"e","strategy":{"kind":"Stateless"}})",
                    "strategy.kind: unknown variant `Stateless`, expected one of `stateless`, "
                    "`native_cli`, `proxy_mediated`, `fallback` at line 1 column 40"},
           PathCase{R"({"id":"e","strategy":[1]})",
                    "strategy[0]: invalid type: integer `1`, expected variant identifier at "
                    "line 1 column 23"},
           PathCase{R"({"id":"e","strategy":{"flag":"f","kind":"native_cli","max_turns":-1}})",
                    "strategy: invalid value: integer `-1`, expected u32 at line 1 column 69"},
       }) {
    auto r = from_json_tracked<Envelope>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // In the map form the word itself becomes a step, as in phase.paused. A second key after the
  // word is refused as well, and that path is back at phase.
  for (const PathCase& c : {
           PathCase{R"({"name":"a","phase":"paused"})",
                    "phase: unknown variant `paused`, expected one of `created`, `running`, "
                    "`completed` at line 1 column 28"},
           PathCase{R"({"name":"a","phase":{"paused":null}})",
                    "phase.paused: unknown variant `paused`, expected one of `created`, "
                    "`running`, `completed` at line 1 column 29"},
           PathCase{R"({"name":"a","phase":{"running":1}})",
                    "phase.running: invalid type: integer `1`, expected unit at line 1 column 32"},
           PathCase{R"({"name":"a","phase":{"running":null,"x":null}})",
                    "phase: expected value at line 1 column 35"},
       }) {
    auto r = from_json_tracked<Step>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Untracked readers give the same messages without paths.
  auto plain = from_json<Step>(R"({"name":"a","phase":{"paused":null}})");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "unknown variant `paused`, expected one of `created`, `running`, `completed` at line "
            "1 column 29");
}

// A failure deeper than most request bodies go names every step of its path, and one that
// follows a deeper sibling names its own path only.
TEST(TrackedPaths, DeepAndShallowAfterDeepNameTheirWholePath) {
  using Deep = std::vector<std::vector<std::vector<std::vector<std::vector<
      std::vector<std::vector<std::vector<std::vector<std::vector<std::uint32_t>>>>>>>>>>;
  struct PathCase {
    std::string body;
    std::string path;
  };
  // The cases drop one bracket from each run because the outermost pair is written by hand, which
  // keeps the total at the ten levels of Deep.
  const std::string ten_open(10, '['), ten_close(10, ']');
  // The first path has ten steps: element 1 of the outer list, then nine times element 0. The last
  // fails at "z", right after a sibling ten levels deep, so a step left over from that sibling
  // would show behind [1].
  for (const PathCase& c : {
           PathCase{"[" + ten_open.substr(1) + "1,2" + ten_close.substr(1) + "," +
                        ten_open.substr(1) + "\"x\"" + ten_close.substr(1) + "]",
                    "[1][0][0][0][0][0][0][0][0][0]"},
           PathCase{"[" + ten_open.substr(1) + "1" + ten_close.substr(1) + ",[[[[[[[[[2,3]," +
                        "[\"y\"]]]]]]]]]]",
                    "[1][0][0][0][0][0][0][0][1][0]"},
           PathCase{"[" + ten_open.substr(1) + "1" + ten_close.substr(1) + ",\"z\"]", "[1]"},
       }) {
    auto tracked = from_json_tracked<Deep>(c.body);
    auto plain = from_json<Deep>(c.body);
    ASSERT_FALSE(tracked) << c.body;
    ASSERT_FALSE(plain) << c.body;
    // The untracked message is the yardstick, so its wording and position must be the same in both
    // readers.
    EXPECT_EQ(tracked.error().message(), c.path + ": " + plain.error().message()) << c.body;
  }
}

}  // namespace
}  // namespace zelk::codec::sample
