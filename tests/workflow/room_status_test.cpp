// A room's status: a word, or {"failed": why} for a room that failed.
#include "workflow/room.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"

namespace zelk::workflow::room {
namespace {

using Kind = RoomStatus::Kind;

// The member of the room snapshot that holds the status, after `round`.
struct SnapshotTail {
  std::uint32_t round = 0;
  RoomStatus status;
};
ZELK_CODEC(SnapshotTail);
using codec::field;
// Members are written in the order given here, which the exact texts below depend on.
ZELK_DEFINE_STRUCT(SnapshotTail, "SnapshotTail", field("round", &SnapshotTail::round),
                   field("status", &SnapshotTail::status));

// Folds a result into one string, the error message or the JSON written back, so a table row can
// expect either with a single comparison.
std::string outcome(const Result<RoomStatus>& r) {
  if (!r) return r.error().message();
  return codec::to_json(*r);
}

TEST(RoomStatus, WrittenAsWordOrFailedObject) {
  // The second member of a status is its failure text, left empty for the kinds written as a plain
  // word.
  EXPECT_EQ(codec::to_json_pretty(SnapshotTail{3, {Kind::running, {}}}),
            "{\n  \"round\": 3,\n  \"status\": \"running\"\n}");
  // The failure text is escaped like any JSON string, and the object is indented one level deeper
  // than the member holding it.
  EXPECT_EQ(codec::to_json_pretty(SnapshotTail{3, RoomStatus::failed("no \"quorum\"")}),
            "{\n  \"round\": 3,\n  \"status\": {\n    \"failed\": \"no \\\"quorum\\\"\"\n  }\n}");
  for (auto [kind, word] :
       {std::pair{Kind::idle, "idle"}, std::pair{Kind::running, "running"},
        std::pair{Kind::killed, "killed"}, std::pair{Kind::completed, "completed"}}) {
    const RoomStatus s{kind, {}};
    EXPECT_EQ(codec::to_json(s), "\"" + std::string(word) + "\"");
    EXPECT_EQ(codec::to_value(s), word);
    EXPECT_EQ(*codec::from_json<RoomStatus>(codec::to_json(s)), s);
  }
  const RoomStatus failed = RoomStatus::failed("boom");
  EXPECT_EQ(codec::to_value(failed).dump(), R"({"failed":"boom"})");
  EXPECT_EQ(*codec::from_json<RoomStatus>(codec::to_json(failed)), failed);
  EXPECT_EQ(*codec::from_cbor<RoomStatus>(codec::to_cbor(failed)), failed);
  // In CBOR, a1 opens a map of one pair, 66 a text of six bytes, "failed", and 64 a text of four,
  // "boom".
  EXPECT_EQ(hex_encode(codec::to_cbor(failed)), "a1666661696c656464626f6f6d");
}

TEST(RoomStatus, ReadingFromTextAndValues) {
  struct Case {
    const char* json;
    const char* text;   // read from JSON text
    const char* value;  // read from a parsed value
  };
  // Errors from text end with a position, errors from a parsed value have none. A word kind may
  // also come as an object holding null, but the word "failed" alone is refused because it lacks
  // its text. Names are case-sensitive. An empty object in place of null is the one input refused
  // as text and accepted as a value.
  const Case cases[] = {
      {R"("killed")", R"("killed")", R"("killed")"},
      {R"({"idle":null})", R"("idle")", R"("idle")"},
      {R"({"failed":"x"})", R"({"failed":"x"})", R"({"failed":"x"})"},
      {R"({"idle":{}})", "invalid type: map, expected unit at line 1 column 8", R"("idle")"},
      {R"({"idle":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
       "invalid type: integer `1`, expected unit"},
      {R"({"failed":null})", "invalid type: null, expected a string at line 1 column 14",
       "invalid type: null, expected a string"},
      {R"("failed")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Running")",
       "unknown variant `Running`, expected one of `idle`, `running`, `killed`, `completed`, "
       "`failed` at line 1 column 9",
       "unknown variant `Running`, expected one of `idle`, `running`, `killed`, `completed`, "
       "`failed`"},
      {R"({"idle":null,"running":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value at line 1 column 1",
       "invalid value: map, expected map with a single key"},
      {"3", "expected value at line 1 column 1",
       "invalid type: integer `3`, expected string or map"},
  };
  // Both readers get the same source, so a difference between the two expected columns comes from
  // the reader and not from the input.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(codec::from_json<RoomStatus>(c.json)), c.text) << c.json;
    EXPECT_EQ(outcome(codec::from_value<RoomStatus>(nlohmann::json::parse(c.json))), c.value)
        << c.json;
  }
}

}  // namespace
}  // namespace zelk::workflow::room
