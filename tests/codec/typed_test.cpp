// The one-declaration codec: structs, tagged enums and word enums read and written through
// JSON, CBOR (direct and buffered) and free-form values, with their failure texts.
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "sample_types.h"

namespace zelk::codec::sample {
namespace {

// Spaces are only there to group the bytes for the reader. The decoded result is used without a
// check, so the argument has to be valid hex with an even number of digits.
Bytes unhex(std::string h) {
  std::erase(h, ' ');
  return *hex_decode(h);
}

// Works for a result of any type. "(decoded)" stands for success, which lets a table of cases
// expect a success and a failure text in the same way.
std::string json_error(auto result) {
  return result ? std::string("(decoded)") : result.error().message();
}

// note and urgent stay unset so that tests can see them left out. input is built with "b" before
// "a" because its object sorts its keys, and the expected texts show "a" first.
TaskRow sample_row() {
  TaskRow r;
  r.task_id = "t1";
  r.peer_id = "p1";
  r.attempts = 3;
  r.tags = {"a", "b"};
  r.score = 0.87f;
  r.input = nlohmann::json{{"b", 1}, {"a", nullptr}};
  return r;
}

TEST(TypedJson, MembersInDeclarationOrderAbsentOnesLeftOut) {
  EXPECT_EQ(
      to_json(sample_row()),
      R"({"taskId":"t1","peerId":"p1","attempts":3,"tags":["a","b"],"score":0.87,"input":{"a":null,"b":1}})");
  // An empty peerId and a zero attempts are still written: they carry no skip rule, and a reader
  // would miss them, since they have no default either.
  TaskRow bare;
  bare.task_id = "t";
  // Optional left out, empty list and false flag skipped; the free-form null input stays.
  EXPECT_EQ(to_json(bare), R"({"taskId":"t","peerId":"","attempts":0,"score":0.0,"input":null})");
  // write_null members are written as null when absent.
  SessionStrategy s = ProxyMediated{"u", std::nullopt};
  EXPECT_EQ(to_json(s), R"({"kind":"proxy_mediated","upstream":"u","window":null})");
}

// The same row goes through text, binary and free-form values. note is set here so that an
// optional with a value is covered too.
TEST(TypedJson, RoundTripsThroughEveryForm) {
  TaskRow row = sample_row();
  row.note = "n";
  auto from_text = from_json<TaskRow>(to_json(row));
  ASSERT_TRUE(from_text) << from_text.error().message();
  auto from_bin = from_cbor<TaskRow>(to_cbor(row));
  ASSERT_TRUE(from_bin) << from_bin.error().message();
  auto from_val = from_value<TaskRow>(to_value(row));
  ASSERT_TRUE(from_val) << from_val.error().message();
  for (const TaskRow* r : {&*from_text, &*from_bin, &*from_val}) {
    EXPECT_EQ(r->task_id, "t1");
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->tags, row.tags);
    // Exact equality holds for the value form as well: it stores the float as a double, which is
    // exact, and narrowing it again gives back the same float.
    EXPECT_EQ(r->score, 0.87f);
  }
  EXPECT_EQ(from_text->input, row.input);
  EXPECT_EQ(from_bin->input["a"], nlohmann::json::array());  // a null crossing CBOR
}

TEST(TypedJson, ValueFormSortsMembersAndWidensFloats) {
  // Text forms write a 32-bit float by its own shortest text; the value form holds it widened.
  EXPECT_EQ(to_json(to_value(sample_row())),
            R"({"attempts":3,"input":{"a":null,"b":1},"peerId":"p1","score":0.8700000047683716,)"
            R"("tags":["a","b"],"taskId":"t1"})");
  // The nearest float to 0.7 lies slightly below it, and printing it as a double brings that out.
  // Code that needs the short text has to write the typed value directly.
  EXPECT_EQ(to_json(to_value(0.7f)), "0.699999988079071");
}

TEST(TypedJson, ReadingRules) {
  // Unknown members skipped, second name accepted, defaults filled, members in any order.
  auto r = from_json<TaskRow>(
      R"({"input":[1],"extra":{"deep":[1,2,{"x":null}]},"peer_id":"p","score":1,"attempts":2,"taskId":"t"})");
  // The integer 1 given for score is accepted for the float member, as in the other readers. The
  // member "extra" is passed over whole, with its nested content.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peer_id, "p");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->urgent);
  EXPECT_FALSE(r->note.has_value());
  // An optional given null reads as absent.
  auto n = from_json<TaskRow>(
      R"({"taskId":"t","peerId":"p","attempts":0,"score":0,"input":0,"note":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->note.has_value());
  // The array form fills members in order.
  auto a = from_json<TaskRow>(R"(["t","p",1,null,["x"],true,0.5,{}])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(a->urgent);
}

TEST(TypedJson, FailureTexts) {
  struct Case {
    std::string text, error;
  };
  // The prefix is 47 characters and "attempts": adds 11, so its value starts at column 59. A wrong
  // value is reported at its last character: 4294967296, one above the u32 range, has ten digits
  // and gives column 68, while -1 gives 60. attempts is left out of the prefix so that each case
  // can supply its own.
  const std::string row_prefix = R"({"taskId":"t","peerId":"p","score":0,"input":0,)";
  // A missing field is noticed at the closing brace, and the first one in declaration order is
  // named: {"taskId":"t"} also lacks attempts, but the text says peerId. A repeated name is
  // reported at the end of the second name, column 22, before its value is read. The seven-element
  // array fails because the free-form input in the eighth place has no default.
  for (const Case& c : {
           Case{"5", "invalid type: integer `5`, expected struct TaskRow at line 1 column 1"},
           Case{R"(["t","p",1,null,[],false,0.5])",
                "invalid length 7, expected struct TaskRow with 8 elements at line 1 column 29"},
           Case{R"({"taskId":"t"})", "missing field `peerId` at line 1 column 14"},
           Case{R"({"taskId":"t","taskId":"u"})", "duplicate field `taskId` at line 1 column 22"},
           Case{row_prefix + R"("attempts":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 68"},
           Case{row_prefix + R"("attempts":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 60"},
           Case{row_prefix + R"("attempts":1.5})",
                "invalid type: floating point `1.5`, expected u32 at line 1 column 61"},
           Case{row_prefix + R"("attempts":1,"urgent":"yes"})",
                "invalid type: string \"yes\", expected a boolean at line 1 column 74"},
           Case{row_prefix + R"("attempts":1,"tags":[1]})",
                "invalid type: integer `1`, expected a string at line 1 column 69"},
           Case{row_prefix + R"("attempts":1,"note":nul})", "expected ident at line 1 column 71"},
           Case{R"({"taskId":"t")", "EOF while parsing an object at line 1 column 13"},
           Case{row_prefix + R"("attempts":1} x)", "trailing characters at line 1 column 62"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{"{\n  \"taskId\": 7\n}",
                "invalid type: integer `7`, expected a string at line 2 column 13"},
       }) {
    EXPECT_EQ(json_error(from_json<TaskRow>(c.text)), c.error) << c.text;
  }
  // Covers the singular: a struct with one member says "1 element", not "1 elements".
  EXPECT_EQ(json_error(from_json<StreamOpen>("[]")),
            "invalid length 0, expected struct StreamOpen with 1 element at line 1 column 2");
}

// 127 levels are the most that can be read. The failure is placed at the 128th opening bracket,
// where the limit is passed, and not at the end of the text.
TEST(TypedJson, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(from_json<nlohmann::json>(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(json_error(from_json<nlohmann::json>(deep)),
            "recursion limit exceeded at line 1 column 128");
}

TEST(TaggedEnum, TagFirstWhenWrittenAnywhereWhenRead) {
  SessionStrategy s = NativeCli{"--resume", std::nullopt, 4};
  EXPECT_EQ(to_json(s), R"({"kind":"native_cli","flag":"--resume","max_turns":4})");
  // In CBOR 0xa0 plus the count opens a small map, so a3 means three pairs: kind, flag and
  // max_turns. The count must leave out the absent capture, or the map would promise a pair that
  // never follows.
  EXPECT_EQ(hex_encode(to_cbor(s)).substr(0, 2), "a3");
  // The second text has its tag last, so the members before it must be kept until the variant is
  // known. In the array form the tag takes the first place and the variant's members follow, with
  // null for the absent capture.
  for (const char* text : {R"({"kind":"native_cli","flag":"--resume","max_turns":4})",
                           R"({"flag":"--resume","max_turns":4,"kind":"native_cli"})",
                           R"(["native_cli","--resume",null,4])"}) {
    auto r = from_json<SessionStrategy>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<NativeCli>(*r).max_turns, 4u);
  }
  // A unit variant has no members, so anything beside the tag is ignored.
  auto unit = from_json<SessionStrategy>(R"({"kind":"stateless","whatever":1})");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->index(), 0u);
  // Definite and indefinite maps, tag last.
  for (const char* h : {"a2 6466 6c61 67 6178 646b696e64 6a6e61746976655f636c69",
                        "bf 6466 6c61 67 6178 646b696e64 6a6e61746976655f636c69 ff"}) {
    auto r = from_cbor<SessionStrategy>(unhex(h));
    ASSERT_TRUE(r) << h << ": " << r.error().message();
    EXPECT_EQ(std::get<NativeCli>(*r).flag, "x");
  }
}

TEST(TaggedEnum, FailureTexts) {
  struct Case {
    std::string text, error;
  };
  // Faults in the tag or the outer shape are found while reading the text and so have a position.
  // In the array form the length counts the elements after the tag: ["proxy_mediated"] has length
  // 0 and ["proxy_mediated","u",1,2] has length 3, against two members.
  for (const Case& c : {
           Case{"5",
                "invalid type: integer `5`, expected internally tagged enum SessionStrategy at "
                "line 1 column 1"},
           Case{R"({"kind":"rest"})",
                "unknown variant `rest`, expected one of `stateless`, `native_cli`, "
                "`proxy_mediated`, `fallback` "
                "at line 1 column 14"},
           Case{R"({"flag":"x"})", "missing field `kind` at line 1 column 12"},
           Case{"[]", "missing field `kind` at line 1 column 2"},
           Case{R"({"kind":"stateless","kind":"stateless"})",
                "duplicate field `kind` at line 1 column 26"},
           Case{R"({"kind":5})",
                "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
           // Members of the variant are read from the buffered item: no position.
           Case{R"({"kind":"native_cli"})", "missing field `flag`"},
           Case{R"({"kind":"native_cli","flag":1})",
                "invalid type: integer `1`, expected a string"},
           Case{R"(["proxy_mediated"])",
                "invalid length 0, expected struct variant SessionStrategy::ProxyMediated "
                "with 2 elements"},
           Case{R"(["proxy_mediated","u",1,2])",
                "invalid length 3, expected 2 elements in sequence"},
           Case{R"({"kind":"fallback","order":[],"since":"yesterday"})",
                "input contains invalid characters"},
           Case{R"({"kind":"proxy_mediated","upstream":"u","window":-2.5})",
                "invalid type: floating point `-2.5`, expected u64"},
       }) {
    EXPECT_EQ(json_error(from_json<SessionStrategy>(c.text)), c.error) << c.text;
  }
  // Nested in a struct read straight from the text, the enum's failure takes the struct's position.
  EXPECT_EQ(json_error(from_json<Envelope>(R"({"id":"e","strategy":{"kind":"native_cli"}})")),
            "missing field `flag` at line 1 column 43");
}

TEST(TaggedEnum, BufferedReadingOfNestedEnums) {
  // Inside a tagged message everything is read from the buffered item: nested enums take their
  // tag as a byte string or by position, struct members also by position.
  const std::string wrap = "a2 6474797065 6477726170 63656e76 ";  // {"type":"wrap","env": ...
  struct Case {
    std::string hex;
    const char* error;  // nullptr: decodes
  };
  // Places count from zero, so in Envelope 0 is id and 1 is strategy. It has five members, which
  // makes 5 an unknown place that is skipped with its value, while the negative number is refused
  // as an identifier. The tag is stricter: with four variants, 4 is an error. The last case names
  // strategy because history has a default and the other two are optional.
  for (const Case& c : {
           Case{wrap + "a2 6269 64 6165 68 7374726174656779 a1 646b696e64 00",
                nullptr},  // tag by index 0
           Case{wrap + "a2 6269 64 6165 68 7374726174656779 a1 446b696e64 4973746174656c657373",
                nullptr},
           Case{wrap + "a2 00 6165 01 a1 646b696e64 6973746174656c657373",
                nullptr},  // members by position
           Case{wrap + "a3 00 6165 05 01 01 a1 646b696e64 6973746174656c657373",
                nullptr},  // 5: no member
           Case{wrap + "a2 20 6165 01 a1 646b696e64 6973746174656c657373",
                "invalid type: integer `-1`, expected field identifier"},
           Case{wrap + "a2 00 6165 01 a1 646b696e64 04",
                "invalid value: integer `4`, expected variant index 0 <= i < 4"},
           Case{wrap + "a2 00 6165 01 a1 646b696e64 f5",
                "invalid type: boolean `true`, expected variant identifier"},
           Case{wrap + "a1 00 6165", "missing field `strategy`"},
       }) {
    auto r = from_cbor<Message>(unhex(c.hex));
    if (!c.error) {
      EXPECT_TRUE(r) << c.hex << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().message(), c.error) << c.hex;
    }
  }
  // Read directly, a plain struct takes text keys only; a half-precision float fails the whole
  // message even inside a member that would be ignored.
  auto direct = from_cbor<Envelope>(unhex("a2 00 6165 01 a1 646b696e64 00"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), Errc::invalid_data);
  // f9 starts a half-precision float, here under a key that StreamOpen does not declare. The code
  // is unsupported and not invalid_data, so a caller can tell the two refusals apart.
  auto ignored = from_cbor<StreamOpen>(unhex("a2 6178 f93c00 68 73747265616d4964 6173"));
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().code(), Errc::unsupported);
}

// Reading into a value of the caller's accepts and refuses what from_cbor does, with the same
// failure, and leaves the value from_cbor would return.
TEST(Struct, CborReadIntoAValueIsFromCbor) {
  // The inputs cover a full row, one cut in half, one with a byte left over, an empty map, an
  // empty array, an unsupported float and no bytes at all. Both functions get the same bytes, so
  // the test needs no expected texts of its own and stays right if the wording changes.
  const Bytes good = to_cbor(sample_row());
  Bytes cut = good;
  cut.resize(cut.size() / 2);
  Bytes trailing = good;
  trailing.push_back(0x00);
  for (const Bytes& bytes :
       {good, cut, trailing, unhex("a0"), unhex("80"), unhex("a1 6178 f93c00"), unhex("")}) {
    const auto whole = from_cbor<TaskRow>(bytes);
    TaskRow into;
    const auto read = from_cbor_into(bytes, into);
    ASSERT_EQ(bool(read), bool(whole)) << hex_encode(bytes);
    if (whole) {
      // TaskRow declares no equality, so the two values are compared by their debug text. After a
      // failure only the message and code are compared; what `into` then holds is left open, and a
      // caller should not rely on it.
      EXPECT_EQ(to_debug(into), to_debug(*whole)) << hex_encode(bytes);
    } else {
      EXPECT_EQ(read.error().message(), whole.error().message()) << hex_encode(bytes);
      EXPECT_EQ(read.error().code(), whole.error().code()) << hex_encode(bytes);
    }
  }
}

// CBOR failures carry no line or column. An unknown variant has the code other, unlike malformed
// input, which has invalid_data.
TEST(TaggedEnum, CborFailureTexts) {
  auto unknown = from_cbor<SessionStrategy>(unhex("a1 646b696e64 6178"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `x`, expected one of `stateless`, `native_cli`, `proxy_mediated`, "
            "`fallback`");
  EXPECT_EQ(unknown.error().code(), Errc::other);
  // f6 is the CBOR null. The CBOR texts call it "Option value", where the JSON ones say "null".
  auto wrong = from_cbor<SessionStrategy>(unhex("f6"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "invalid type: Option value, expected internally tagged enum SessionStrategy");
  // fa starts a single-precision float, here 1.0 in the place of the upstream text. This width can
  // be read, so the fault is the member's type and not the float itself.
  auto fl = from_cbor<SessionStrategy>(
      unhex("a2 646b696e64 6e70726f78795f6d65646961746564 68 757073747265616d fa3f800000"));
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().message(), "invalid type: floating point `1.0`, expected a string");
}

TEST(WordEnum, WordsAndTheirVariantLists) {
  EXPECT_EQ(to_json(Phase::running), R"("running")");
  auto r = from_json<Phase>(R"("completed")");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Phase::completed);
  // A word may also come as an object with that word as its only key and null as its value, the
  // shape of a variant without content.
  auto m = from_json<Phase>(R"({"created":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Phase::created);
  EXPECT_EQ(json_error(from_json<Phase>(R"("done")")),
            "unknown variant `done`, expected one of `created`, `running`, `completed` at line 1 "
            "column 6");
  // The text reader refuses a number as a syntax fault, "expected value". The value reader in the
  // next test has a typed text for the same mistake.
  EXPECT_EQ(json_error(from_json<Phase>("1")), "expected value at line 1 column 1");
}

// Reads from parsed values, so the failures have no position. Both null and an empty object count
// as no content, but a number does not. An object with no key or with two is refused before a word
// is chosen, and "Running" fails because words match by exact case.
TEST(WordEnum, OneMemberObjectsFromValues) {
  struct Case {
    const char* value;
    const char* outcome;
  };
  for (Case c : {
           Case{R"({"running":null})", "(decoded)"},
           Case{R"({"running":{}})", "(decoded)"},
           Case{R"({"running":1})", "invalid type: integer `1`, expected unit"},
           Case{R"({"running":null,"created":null})",
                "invalid value: map, expected map with a single key"},
           Case{R"({})", "invalid value: map, expected map with a single key"},
           Case{R"(3)", "invalid type: integer `3`, expected string or map"},
           Case{R"(["running"])", "invalid type: sequence, expected string or map"},
           Case{R"("Running")",
                "unknown variant `Running`, expected one of `created`, `running`, `completed`"},
       }) {
    EXPECT_EQ(json_error(from_value<Phase>(nlohmann::json::parse(c.value))), c.outcome) << c.value;
  }
}

// The wording changes with the count: a single name stands alone, two are joined by "or", and from
// three on the list begins with "one of". Phase, with three words, shows the long form in the
// tests above.
TEST(FailureTexts, VariantListsOfOneTwoAndMore) {
  std::array<std::string_view, 1> one{"a"};
  std::array<std::string_view, 2> two{"a", "b"};
  std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(variant_list(one), "`a`");
  EXPECT_EQ(variant_list(two), "`a` or `b`");
  EXPECT_EQ(variant_list(three), "one of `a`, `b`, `c`");
}

TEST(FailureTexts, UnexpectedDescriptions) {
  struct Case {
    Unexpected u;
    Flavor flavor;
    const char* text;
  };
  for (const Case& c : {
           Case{Unexpected::boolean(true), Flavor::json, "boolean `true`"},
           Case{Unexpected::signed_int(-5), Flavor::json, "integer `-5`"},
           Case{Unexpected::floating(1.0), Flavor::json, "floating point `1.0`"},
           Case{Unexpected::floating(1e21), Flavor::json, "floating point `1e21`"},
           Case{Unexpected::floating(1e21), Flavor::cbor,
                "floating point `1000000000000000000000.0`"},
           Case{Unexpected::string("a\"b\n\x01"), Flavor::json, R"(string "a\"b\n\u{1}")"},
           Case{Unexpected::of(Unexpected::Kind::unit), Flavor::json, "null"},
           Case{Unexpected::of(Unexpected::Kind::option), Flavor::cbor, "Option value"},
           Case{Unexpected::of(Unexpected::Kind::bytes), Flavor::cbor, "byte array"},
           Case{Unexpected::of(Unexpected::Kind::seq), Flavor::cbor, "sequence"},
           Case{Unexpected::of(Unexpected::Kind::map), Flavor::cbor, "map"},
       }) {
    EXPECT_EQ(c.u.describe(c.flavor), c.text);
  }
}

}  // namespace
}  // namespace zelk::codec::sample

namespace zelk::codec::sample {
namespace {

TEST(BodyRules, PresenceAndKeyMatching) {
  // A key in other letter case is an undeclared key; the first missing field is named.
  EXPECT_EQ(json_error(from_json<TaskRow>(R"({"TaskId":"t"})")),
            "missing field `taskId` at line 1 column 14");
  // Null for a defaulted (not optional) list is a type error, not the default.
  EXPECT_EQ(json_error(from_json<TaskRow>(
                R"({"taskId":"t","peerId":"p","attempts":0,"score":0,"input":0,"tags":null})")),
            "invalid type: null, expected a sequence at line 1 column 71");
  // In the array form only defaulted members may be left off: the optional "capture" may not.
  EXPECT_EQ(json_error(from_json<SessionStrategy>(R"(["native_cli","f"])")),
            "invalid length 1, expected struct variant SessionStrategy::NativeCli with 3 elements");
  // From a parsed value a repeated key has already been resolved, and extra elements name
  // the value reader's expectation.
  auto v = from_json<nlohmann::json>(R"({"streamId":"a","streamId":"b"})");
  // The parsed object keeps the last value of a repeated key, so "b" is what the struct receives.
  // Reading the same text straight into StreamOpen would report a duplicate field instead.
  ASSERT_TRUE(v);
  auto open = from_value<StreamOpen>(*v);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->stream_id, "b");
  EXPECT_EQ(json_error(from_value<StreamOpen>(nlohmann::json::array({"a", "b"}))),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(json_error(from_value<StreamOpen>(nlohmann::json(5))),
            "invalid type: integer `5`, expected struct StreamOpen");
  // The text reader expects the array to close once the last member is filled, so it stops at
  // column 6, where the second element starts. The value reader above knows the whole length and
  // reports 2.
  EXPECT_EQ(json_error(from_json<StreamOpen>(R"(["a","b"])")),
            "trailing characters at line 1 column 6");
}

TEST(BodyRules, IgnoredValuesStillCountTowardsTheNestingLimit) {
  // The text before the first bracket has 20 characters, and the surrounding object already uses
  // one level. The 127th bracket is thus level 128 and stands at column 147, where reading stops.
  // With 126 brackets the depth is 127, the most allowed.
  std::string deep =
      R"({"streamId":"s","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(json_error(from_json<StreamOpen>(deep)),
            "recursion limit exceeded at line 1 column 147");
  std::string ok = R"({"streamId":"s","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(from_json<StreamOpen>(ok));
}

}  // namespace
}  // namespace zelk::codec::sample
