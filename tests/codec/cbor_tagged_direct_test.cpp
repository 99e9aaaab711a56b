// Tagged values in CBOR are read straight from the bytes when they come in the form the
// program writes, and buffered otherwise. Both readings must agree: the same value for every
// input the straight one takes, and the buffered reading's failure for every bad input. The
// table holds what the buffered reading gives for each input, good and bad.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "core/encoding.h"
#include "sample_types.h"

namespace zelk::codec::direct_sample {

// The members are picked so that the table can reach integers of limited range, both float widths,
// free-form JSON, optionals, containers and nested types. There are 14 of them, a number that the
// "array form" case repeats in its expected message, so adding or removing a member changes that
// text and the debug text of the job cases.
struct Job {
  std::string id;
  // Range is checked on the value and not on the width of its head: 1b0000000000000005 takes eight
  // bytes for 5 and is accepted, while 1b0000000100000000 is 4294967296, one past the largest u32,
  // and fails.
  std::uint32_t tries = 0;
  // CBOR stores a negative integer as -1 - n. So 3903e7 carries n = 999 and reads as -1000, which
  // fits, while 3a000186a0 carries n = 100000 and gives -100001, which is refused.
  std::int16_t delta = 0;
  // The reader also takes a double or an integer here: fb3ff8000000000000 gives 1.5 and 03 gives
  // 3.0. The member being 32 bits wide is also what the signalling NaN test below depends on.
  float score = 0;
  double ratio = 0;
  // Free-form content follows rules of its own. A repeated key keeps its last value, where a
  // repeated member of Job is a failure; a NaN double becomes Null; a byte string is refused as a
  // value but taken as a key, so 416b is the key "k".
  nlohmann::json input;
  // Absent and undefined (f7) both read as None. A byte string is taken as text if it is valid
  // UTF-8: 426869 gives "hi", while 42c328 fails.
  std::optional<std::string> note;
  // A list shows up a partial first reading: if elements from an abandoned attempt stayed in
  // place, the second reading would leave four where the input holds two.
  std::vector<std::string> tags;
  // The narrow value type lets a map entry fail after an earlier one was read: with a = 1 and b =
  // 300, the first fits u8 and the second ends the reading.
  std::map<std::string, std::uint8_t> counts;
  bool urgent = false;
  // An offset is folded into UTC, so 02:00:00.5+01:00 prints as 01:00:00.500Z.
  std::optional<DateTime> at;
  // Read from its word only. The integer 01 is refused here, although an integer is accepted as a
  // member's key and as the tag of `strategy`.
  std::optional<sample::Phase> phase;
  // A struct inside the tagged value, so that unknown members are also met one level down, where
  // the failure has to be the same as at the top.
  std::optional<sample::TaskRow> row;
  // A tagged value within a tagged value, with `kind` as its tag. The tag may follow the other
  // members, or be a position: 02 selects ProxyMediated.
  std::optional<sample::SessionStrategy> strategy;
};
struct Stop {};
// The inherited constructors let a Job be wrapped directly, as full_job_hex does with Command{j}.
struct Command : std::variant<Job, Stop> {
  using variant::variant;
};
ZELK_CODEC(Command);

using codec::field;
// The order of this list is part of what the tests check, since a member can be named by its
// position: key 00 is `id` and key 01 is `tries`. In the array form the one element after the tag
// fills `id`, positions 1 to 5 fall back to their defaults, and `note` at position 6 has no
// or_default(), hence "invalid length 6". In a map the same absent `note` reads as None.
ZELK_FIELDS(Job, field("id", &Job::id), field("tries", &Job::tries).or_default(),
            field("delta", &Job::delta).or_default(), field("score", &Job::score).or_default(),
            field("ratio", &Job::ratio).or_default(), field("input", &Job::input).or_default(),
            field("note", &Job::note), field("tags", &Job::tags).or_default().skip_empty(),
            field("counts", &Job::counts).or_default().skip_empty(),
            field("urgent", &Job::urgent).or_default().skip_false(), field("at", &Job::at),
            field("phase", &Job::phase), field("row", &Job::row),
            field("strategy", &Job::strategy));
// The order of the variants shows in the unknown-tag message, "expected `job` or `stop`". The job
// variant takes its members from zelk_fields_Job, so the field list for Job has to come before
// this.
ZELK_DEFINE_TAGGED(Command, "Command", "type", codec::variant<Job>("job", "Job", zelk_fields_Job),
                   codec::unit_variant<Stop>("stop", "Stop"));

}  // namespace zelk::codec::direct_sample

namespace zelk::codec {
namespace {

using direct_sample::Command;
using direct_sample::Job;

// Yields the head and the bytes together, so results can be joined end to end: "id" becomes
// 626964. The copy into std::string makes the writer treat the input as text.
std::string text_hex(std::string_view s) {
  return hex_encode(to_cbor(std::string(s)));
}
// Gives the shortest head for the value, 19012c for 300. Cases that need a wider head than
// necessary spell out their hex instead.
std::string uint_hex(std::uint64_t v) {
  return hex_encode(to_cbor(v));
}

// A job map: the tag, an id, then `rest` (hex of further pairs, `extra` of them).
std::string job_hex(const std::string& rest = "", int extra = 0) {
  // 0xa2 is the head of a map with two pairs, and `extra` is added to the count in its low bits: 3
  // more pairs give 0xa5. The count must match the pairs in `rest`, or the reader would stop early
  // or run past them. This one-byte form holds at most 23 pairs, so `extra` can go up to 21.
  return hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0xa2 + extra)}) +
         text_hex("type") + text_hex("job") + text_hex("id") + text_hex("j") + rest;
}
// Makes one key and value pair, so each call passed to job_hex adds one to `extra`. The value is
// raw hex, which allows malformed items.
std::string member_hex(std::string_view key, const std::string& value_hex) {
  return text_hex(key) + value_hex;
}

// An integer inside `depth` arrays of one element.
std::string deep_array_hex(int depth) {
  // 81 is an array of one item, so each round adds a level and a single byte. At 200 levels the
  // input is well formed and still goes past the reader's nesting limit.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "81";
  return s + "00";
}

// Folds success and failure into one string, so a single comparison covers the value, the error
// code and the exact message. In these cases code 1 is an unsupported item, 2 is input that ends
// early and 3 is malformed data; 0 covers items that do not suit the type being read.
std::string outcome(const std::string& hex) {
  auto bytes = hex_decode(hex);
  // Keeps a typing mistake in a case's hex apart from a reader failure, as no case expects this
  // text.
  if (!bytes) return "bad test input";
  auto r = from_cbor<Command>(*bytes);
  if (!r)
    return "error " + std::to_string(static_cast<int>(r.error().code())) + ": " +
           r.error().message();
  return to_debug(*r);
}

// Gives each member a value other than its default, so that or_default, skip_empty and skip_false
// have nothing to hide and the whole field list is exercised.
std::string full_job_hex() {
  Job j;
  j.id = "job-1";
  j.tries = 70000;
  j.delta = -12;
  // This and the other fractions used here are exact in binary, so their debug text has no
  // rounding digits.
  j.score = 0.25f;
  j.ratio = 1.5;
  // The null in the list does not come back as null: the writer encodes it as an empty array,
  // which is why the expected text ends the list with "Array []".
  j.input = {{"text", "ping"}, {"n", -3}, {"list", {1, 2.5, true, nullptr}}};
  j.note = "a \"note\"";
  j.tags = {"a", "b"};
  j.counts = {{"x", 1}, {"y", 200}};
  j.urgent = true;
  j.at = *parse_rfc3339("2026-12-15T02:00:00.5Z");
  j.phase = sample::Phase::running;
  // The row's note, tags and urgent flag stay unset, so the expected text shows their defaults.
  sample::TaskRow row;
  row.task_id = "t";
  row.peer_id = "p";
  row.attempts = 2;
  row.score = 0.5f;
  row.input = {{"k", "v"}};
  j.row = row;
  j.strategy = sample::ProxyMediated{"up", 5};
  // Encoded as a Command and not as a bare Job, because the `type` tag belongs to the variant.
  return hex_encode(to_cbor(Command{j}));
}

// `expected` is compared with the whole text that outcome returns, either a debug print or
// "error", a code and a message.
struct Case {
  std::string name;
  std::string hex;
  std::string expected;
};

std::vector<Case> cases() {
  const std::string t_type = text_hex("type"), t_job = text_hex("job"), t_id = text_hex("id");
  // Five complete pairs without a map head. The cases put a6 in front, for these five and one
  // unknown member. The score fa3f800000 is 1.0 and the input f6 is null.
  const std::string row_head = text_hex("taskId") + text_hex("t") + text_hex("peerId") +
                               text_hex("p") + text_hex("attempts") + uint_hex(1) +
                               text_hex("score") + "fa3f800000" + text_hex("input") + "f6";
  // Shared by "as written" and "cut short". The latter drops six hex digits, which is three bytes,
  // while the counts in the heads stay as they were, so the reader runs out of input.
  const std::string full = full_job_hex();
  // Unknown members are skipped but still checked: 83010203 is a sound array and passes, while
  // c24101, a big integer worth 1, fails as it would when buffered. Indefinite text is joined from
  // its chunks, so 7f 6161 6162 6162 ff reads as "abb". Reading stops after one item, which is why
  // ff00 behind a finished map changes nothing.
  return {
      {"as written", full,
       "Job { id: \"job-1\", tries: 70000, delta: -12, score: 0.25, ratio: 1.5, input: Object "
       "{\"list\": Array [Number(1), Number(2.5), Bool(true), Array []], \"n\": Number(-3), "
       "\"text\": String(\"ping\")}, note: Some(\"a \\\"note\\\"\"), tags: [\"a\", \"b\"], counts: "
       "{\"x\": 1, \"y\": 200}, urgent: true, at: Some(2026-12-15T02:00:00.500Z), phase: "
       "Some(Running), row: Some(TaskRow { task_id: \"t\", peer_id: \"p\", attempts: 2, note: "
       "None, tags: [], urgent: false, score: 0.5, input: Object {\"k\": String(\"v\")} }), "
       "strategy: Some(ProxyMediated { upstream: \"up\", window: Some(5) }) }"},
      {"unit variant", "a1" + t_type + text_hex("stop"), "Stop"},
      {"unit variant with members", "a2" + t_type + text_hex("stop") + text_hex("x") + "01",
       "Stop"},
      {"tag after a member", "a2" + t_id + text_hex("j") + t_type + t_job,
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"array form", "82" + t_job + text_hex("j"),
       "error 0: invalid length 6, expected struct variant Command::Job with 14 elements"},
      {"tag twice", job_hex(member_hex("type", t_job), 1), "error 0: duplicate field `type`"},
      {"unknown tag", "a1" + t_type + text_hex("nope"),
       "error 0: unknown variant `nope`, expected `job` or `stop`"},
      {"tag as bytes", "a1" + t_type + "436a6f62", "error 3: expected text string as variant tag"},
      {"tag as integer", "a1" + t_type + "00", "error 3: expected text string as variant tag"},
      {"missing member", "a1" + t_type + t_job, "error 0: missing field `id`"},
      {"repeated member", job_hex(member_hex("id", text_hex("k")), 1),
       "error 0: duplicate field `id`"},
      {"unknown member", job_hex(member_hex("extra", "83010203"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"big integer in an unknown member", job_hex(member_hex("extra", "c24101"), 1),
       "error 0: invalid type: integer `1` as u128, expected any value"},
      {"bad UTF-8 in an unknown member", job_hex(member_hex("extra", "62c328"), 1),
       "error 3: text is not valid UTF-8"},
      {"negative integer out of range in an unknown member",
       job_hex(member_hex("extra", "3bffffffffffffffff"), 1),
       "error 3: negative integer out of range"},
      {"half float in an unknown member", job_hex(member_hex("extra", "f93c00"), 1),
       "error 1: half-precision float is not supported"},
      {"other tag in an unknown member", job_hex(member_hex("extra", "d82a01"), 1),
       "error 1: tag 42 is not supported"},
      {"reserved head in an unknown member", job_hex(member_hex("extra", "1c"), 1),
       "error 3: reserved additional information"},
      {"big integer in a nested struct's unknown member",
       job_hex(member_hex("row", "a6" + row_head + text_hex("zz") + "c24101"), 1),
       "error 0: invalid type: integer `1` as u128, expected any value"},
      {"nested struct with an unknown member",
       job_hex(member_hex("row", "a6" + row_head + text_hex("zz") + "01"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: Some(TaskRow { task_id: "
       "\"t\", peer_id: \"p\", attempts: 1, note: None, tags: [], urgent: false, score: 1.0, "
       "input: Null }), strategy: None }"},
      {"u32 in a wide head", job_hex(member_hex("tries", "1b0000000000000005"), 1),
       "Job { id: \"j\", tries: 5, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"u32 too large", job_hex(member_hex("tries", "1b0000000100000000"), 1),
       "error 0: invalid value: integer `4294967296`, expected u32"},
      {"i16 negative", job_hex(member_hex("delta", "3903e7"), 1),
       "Job { id: \"j\", tries: 0, delta: -1000, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"i16 out of range", job_hex(member_hex("delta", "3a000186a0"), 1),
       "error 0: invalid value: integer `-100001`, expected i16"},
      {"f32 given as a double", job_hex(member_hex("score", "fb3ff8000000000000"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 1.5, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"f32 given as an integer", job_hex(member_hex("score", "03"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 3.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"f64 given as a f32", job_hex(member_hex("ratio", "fa3fc00000"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 1.5, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"text given as bytes", job_hex(member_hex("note", "426869"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: "
       "Some(\"hi\"), tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, "
       "strategy: None }"},
      {"text given as bytes that are not UTF-8", job_hex(member_hex("note", "42c328"), 1),
       "error 0: invalid value: byte array, expected a string"},
      {"text undefined", job_hex(member_hex("note", "f7"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"bytes in a free-form value", job_hex(member_hex("input", "a1" + text_hex("k") + "4101"), 1),
       "error 0: invalid type: byte array, expected any valid JSON value"},
      {"free-form value of every kind",
       job_hex(member_hex("input", "a4" + text_hex("a") + "8401202122" + text_hex("f") +
                                       "fb7ff8000000000000" + text_hex("g") + "fa3fc00000" +
                                       text_hex("m") + "a1" + text_hex("n") + "f4"),
               1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Object {\"a\": Array "
       "[Number(1), Number(-1), Number(-2), Number(-3)], \"f\": Null, \"g\": Number(1.5), \"m\": "
       "Object {\"n\": Bool(false)}}, note: None, tags: [], counts: {}, urgent: false, at: None, "
       "phase: None, row: None, strategy: None }"},
      {"free-form value with a repeated key",
       job_hex(member_hex("input", "a2" + text_hex("k") + "01" + text_hex("k") + "02"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Object {\"k\": "
       "Number(2)}, note: None, tags: [], counts: {}, urgent: false, at: None, phase: None, row: "
       "None, strategy: None }"},
      {"free-form value with a bytes key", job_hex(member_hex("input", "a1416b01"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Object {\"k\": "
       "Number(1)}, note: None, tags: [], counts: {}, urgent: false, at: None, phase: None, row: "
       "None, strategy: None }"},
      {"member named by position", "a2" + t_type + t_job + "00" + text_hex("j"),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      // Read straight up to the member named by position, then again buffered: what the first
      // reading put in place is gone, the list holds its two elements once.
      {"members read before a member named by position",
       job_hex(member_hex("tags", "82" + text_hex("a") + text_hex("b")) +
                   member_hex("note", text_hex("n")) + "01" + "05",
               3),
       "Job { id: \"j\", tries: 5, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: "
       "Some(\"n\"), tags: [\"a\", \"b\"], counts: {}, urgent: false, at: None, phase: None, "
       "row: None, strategy: None }"},
      {"cut short", full.substr(0, full.size() - 6), "error 2: unexpected end of input"},
      {"nested tagged value with its tag later",
       job_hex(member_hex("strategy", "a2" + text_hex("upstream") + text_hex("u") +
                                          text_hex("kind") + text_hex("proxy_mediated")),
               1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: "
       "Some(ProxyMediated { upstream: \"u\", window: None }) }"},
      {"nested tagged value tagged by position",
       job_hex(member_hex("strategy",
                          "a2" + text_hex("kind") + "02" + text_hex("upstream") + text_hex("u")),
               1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: "
       "Some(ProxyMediated { upstream: \"u\", window: None }) }"},
      {"word by position", job_hex(member_hex("phase", "01"), 1),
       "error 0: invalid type: integer `1`, expected string or map"},
      {"word as a map with null",
       job_hex(member_hex("phase", "a1" + text_hex("running") + "f6"), 1),
       "error 0: invalid type: Option value, expected unit"},
      {"unknown word", job_hex(member_hex("phase", text_hex("later")), 1),
       "error 0: unknown variant `later`, expected one of `created`, `running`, `completed`"},
      {"indefinite map", "bf" + t_type + t_job + t_id + text_hex("j") + "ff",
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, strategy: None }"},
      {"indefinite text", job_hex(member_hex("note", "7f616161626162ff"), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: "
       "Some(\"abb\"), tags: [], counts: {}, urgent: false, at: None, phase: None, row: None, "
       "strategy: None }"},
      {"nesting too deep", job_hex(member_hex("input", deep_array_hex(200)), 1),
       "error 3: nesting too deep"},
      {"bytes after the item", "a1" + t_type + text_hex("stop") + "ff00", "Stop"},
      {"date that does not parse", job_hex(member_hex("at", text_hex("yesterday")), 1),
       "error 0: input contains invalid characters"},
      {"date with an offset", job_hex(member_hex("at", text_hex("2026-12-15T02:00:00.5+01:00")), 1),
       "Job { id: \"j\", tries: 0, delta: 0, score: 0.0, ratio: 0.0, input: Null, note: None, "
       "tags: [], counts: {}, urgent: false, at: Some(2026-12-15T01:00:00.500Z), phase: None, row: "
       "None, strategy: None }"},
      {"map value too large for u8",
       job_hex(member_hex("counts", "a2" + text_hex("a") + "01" + text_hex("b") + uint_hex(300)),
               1),
       "error 0: invalid value: integer `300`, expected u8"},
      {"list with an integer", job_hex(member_hex("tags", "82" + text_hex("a") + "01"), 1),
       "error 0: invalid type: integer `1`, expected a string"},
      {"boolean given as an integer", job_hex(member_hex("urgent", "01"), 1),
       "error 0: invalid type: integer `1`, expected a boolean"},
      {"not a map", "01",
       "error 0: invalid type: integer `1`, expected internally tagged enum Command"},
      {"nothing", "", "error 2: unexpected end of input"},
      {"break as the item", "ff", "error 1: unexpected break"},
  };
}

// from_cbor chooses the way of reading by itself, so the test cannot ask for one or the other;
// agreement means that the result matches the table whichever was used. EXPECT_EQ lets the
// remaining cases run after a mismatch, and the name tells which one failed.
TEST(CborTaggedDirect, AgreesWithTheBufferedReading) {
  for (const Case& c : cases()) EXPECT_EQ(outcome(c.hex), c.expected) << c.name;
}

// Values the writer produced read back whole through the straight path.
TEST(CborTaggedDirect, RoundTripsWhatTheWriterWrites) {
  // The comparison is made on bytes because the value itself changes on the way: the null inside
  // `input` returns as an empty array. Both are written as 80, so the second encoding still equals
  // the first.
  auto bytes = hex_decode(full_job_hex());
  ASSERT_TRUE(bytes);
  auto first = from_cbor<Command>(*bytes);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(to_cbor(*first), *bytes);
}

// A signalling NaN in a 32-bit float member comes out quieted, as buffering holds it (in a
// double); the payload stays.
TEST(CborTaggedDirect, SignallingNanReadsAsBufferingReadsIt) {
  // 7f800001 has all exponent bits set, the top fraction bit clear and a payload of 1, which makes
  // it a signalling NaN.
  auto bytes = hex_decode(job_hex(member_hex("score", "fa7f800001"), 1));
  ASSERT_TRUE(bytes);
  auto job = from_cbor<Command>(*bytes);
  ASSERT_TRUE(job) << job.error().message();
  // Quieting sets the top fraction bit, 00400000, which turns 7f800001 into 7fc00001 with the
  // payload of 1 kept. The check looks at encoded bytes since a NaN never compares equal, even to
  // itself, and the key in front ties the match to `score`.
  EXPECT_NE(hex_encode(to_cbor(*job)).find(text_hex("score") + "fa7fc00001"), std::string::npos);
}

}  // namespace
}  // namespace zelk::codec
