// TOML documents read through buffered content and written in the program's layout.
#include "codec/toml.h"

#include <limits>

#include <gtest/gtest.h>

namespace zelk::codec::tomltest {

enum class Mode { fast, slow };
ZELK_CODEC(Mode);

// Only id has to be present in a table. extra takes free-form content, and being optional it tells
// an absent key from one that was given.
struct Section {
  std::string id;
  std::optional<std::string> label;
  std::vector<std::string> keys;
  std::optional<Mode> mode;
  std::optional<nlohmann::json> extra;
  friend bool operator==(const Section&, const Section&) = default;
};
ZELK_CODEC(Section);

struct Numbers {
  std::optional<float> ratio;
  std::optional<double> wide;
  std::optional<std::uint64_t> count;
  std::optional<std::int64_t> offset;
  // A NaN member makes two Numbers unequal, even to themselves, so a test that reads nan has to
  // look at it with isnan instead of comparing whole values.
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
ZELK_CODEC(Numbers);

struct Doc {
  Section section;
  std::optional<Section> other;
  std::map<std::string, std::string> names;
  std::vector<Section> items;
  std::optional<Numbers> numbers;
  friend bool operator==(const Doc&, const Doc&) = default;
};
ZELK_CODEC(Doc);

using codec::field;
ZELK_DEFINE_WORDS(Mode, "Mode", {Mode::fast, "fast"}, {Mode::slow, "slow"});
// The order fixes the places in the array form: id, label, keys, mode, extra. id has no default,
// so a table without it fails with "missing field `id`". An empty keys list is left out when
// written and comes back empty through its default.
ZELK_DEFINE_STRUCT(Section, "Section", field("id", &Section::id),
                   field("label", &Section::label).or_default(),
                   field("keys", &Section::keys).or_default().skip_empty(),
                   field("mode", &Section::mode).or_default(),
                   field("extra", &Section::extra).or_default());
// None of these has or_default, yet a table may leave them out, because an absent optional reads
// as no value.
ZELK_DEFINE_STRUCT(Numbers, "Numbers", field("ratio", &Numbers::ratio),
                   field("wide", &Numbers::wide), field("count", &Numbers::count),
                   field("offset", &Numbers::offset));
// section is neither optional nor defaulted, so even an empty document fails for want of it.
ZELK_DEFINE_STRUCT(Doc, "Doc", field("section", &Doc::section), field("other", &Doc::other),
                   field("names", &Doc::names).or_default().skip_empty(),
                   field("items", &Doc::items).or_default().skip_empty(),
                   field("numbers", &Doc::numbers));

namespace {

// Gives "(read)" for a success, so that a comparison with an expected failure text shows a plain
// mismatch instead of asking a good result for its error.
std::string failure(const Result<Doc>& r) {
  return r ? std::string("(read)") : r.error().message();
}

// Four spellings of the same section are read. The first three must give equal documents, and the
// third also writes the mode as a one-key table instead of a string.
TEST(TomlRead, TablesInlineTablesDottedKeysAndPositionalSectionsAgree) {
  const Doc want{{"a", "x", {"k1", "k2"}, Mode::slow, std::nullopt}, {}, {}, {}, {}};
  for (const char* text : {
           "[section]\nid = \"a\"\nlabel = 'x'\nkeys = [\"k1\", \"k2\"]\nmode = \"slow\"\n",
           "section = { id = \"a\", label = \"x\", keys = [\"k1\", \"k2\"], mode = \"slow\" }\n",
           "section.id = \"a\"\nsection.label = \"x\"\nsection.keys = [\"k1\", \"k2\"]\n"
           "section.mode = { slow = {} }\n",
       }) {
    auto doc = from_toml<Doc>(text);
    ASSERT_TRUE(doc) << text << failure(doc);
    EXPECT_EQ(*doc, want) << text;
  }
  // Positional: members in declaration order; elements beyond the last are ignored.
  auto positional = from_toml<Doc>(
      "section = [\"a\", \"x\", [\"k1\", \"k2\"], \"slow\", 7, \"more\"]\nunknown = 1\n");
  ASSERT_TRUE(positional) << failure(positional);
  // The fifth place is extra, so 7 lands there, while "more" in the sixth place and the undeclared
  // key `unknown` leave no trace in the result.
  Doc with_extra = want;
  with_extra.section.extra = 7;
  EXPECT_EQ(*positional, with_extra);
  // Extra elements are tolerated but missing ones are not: id in the first place has no default.
  // Column 11 is the opening bracket, after the ten characters of "section = ".
  auto short_array = from_toml<Doc>("section = []\n");
  EXPECT_EQ(failure(short_array),
            "TOML parse error at line 1, column 11: section: invalid length 0, expected struct "
            "Section with 5 elements");
}

TEST(TomlRead, WordsAsStringsOrSingleKeyTables) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: reads as slow
  };
  // In the table form the single key is the word and its value must be an empty table or an empty
  // array. A filled array is refused with a text that depends on its content: [1] gives "expected
  // empty table", an array of tables gives "expected empty array". Words match by exact case.
  const Case cases[] = {
      {"\"slow\"", nullptr},
      {"{ slow = {} }", nullptr},
      {"{ slow = [] }", nullptr},
      {"\"SLOW\"", "unknown variant `SLOW`, expected `fast` or `slow`"},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ slow = {}, fast = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ turbo = {} }", "unknown variant `turbo`, expected `fast` or `slow`"},
      {"{ slow = 1 }", "expected table, found integer"},
      {"{ slow = 1.5 }", "expected table, found float"},
      {"{ slow = \"x\" }", "expected table, found string"},
      {"{ slow = true }", "expected table, found boolean"},
      {"{ slow = 1979-05-27 }", "expected table, found datetime"},
      {"{ slow = { a = 1 } }", "expected empty table"},
      {"{ slow = [1] }", "expected empty table"},
      {"{ slow = [{ a = 1 }] }", "expected empty array"},
      {"1", "wanted string or table"},
      {"[\"slow\"]", "wanted string or table"},
      {"1979-05-27T07:32:00Z", "wanted string or table"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("[section]\nid = \"a\"\nmode = ") + c.value + "\n";
    auto doc = from_toml<Doc>(text);
    if (!c.error) {
      ASSERT_TRUE(doc) << text << failure(doc);
      EXPECT_EQ(doc->section.mode, Mode::slow);
      continue;
    }
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().message(),
              std::string("TOML parse error at line 3, column 8: section.mode: ") + c.error);
  }
}

// Free-form members have no date-time kind of their own, so the reader wraps one in an object that
// the writer recognizes. The test follows a full date-time, a date alone and a time alone through
// both directions.
TEST(TomlRead, DateTimesStayDateTimes) {
  auto doc = from_toml<Doc>(
      "[section]\nid = \"a\"\nextra = 1979-05-27T07:32:00Z\n"
      "[other]\nid = \"b\"\nextra = { when = 1979-05-27, at = 07:32:00 }\n");
  ASSERT_TRUE(doc) << failure(doc);
  // The wrapper is an object with the single key kTomlDatetimeKey, whose value is the date-time's
  // text as it stood in the document.
  EXPECT_EQ(*doc->section.extra, (nlohmann::json{{kTomlDatetimeKey, "1979-05-27T07:32:00Z"}}));
  auto written = to_toml(*doc);
  ASSERT_TRUE(written) << written.error().message();
  // Written back without quotes. With quotes the next reading would produce a string, and the
  // comparison of the two documents at the end would fail.
  EXPECT_NE(written->find("extra = 1979-05-27T07:32:00Z\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("at = 07:32:00\n"), std::string::npos) << *written;
  auto again = from_toml<Doc>(*written);
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(*again, *doc);

  // Read as a struct a date-time is a table without any member; as a text it is no text.
  EXPECT_EQ(failure(from_toml<Doc>("section = 1979-05-27\n")),
            "TOML parse error at line 1, column 11: section: missing field `id`");
  EXPECT_EQ(failure(from_toml<Doc>("[section]\nid = 1979-05-27\n")),
            "TOML parse error at line 2, column 6: section.id: invalid type: map, expected a "
            "string");
}

TEST(TomlRead, FailuresNameThePathAndTheValuesPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "TOML parse error at line 1, column 1: missing field `section`"},
      {"[section]\nlabel = \"x\"\n",
       "TOML parse error at line 1, column 1: section: missing "
       "field `id`"},
      {"[section]\nid = \"a\"\n[[items]]\nid = \"b\"\n[[items]]\nid = \"c\"\nkeys = [\"k\", 5]\n",
       "TOML parse error at line 7, column 14: items[1].keys[1]: invalid type: integer `5`, "
       "expected a string"},
      {"[section]\nid = \"a\"\nkeys = \"k\"\n",
       "TOML parse error at line 3, column 8: section.keys: invalid type: string \"k\", expected "
       "a sequence"},
      {"section = \"a\"\n",
       "TOML parse error at line 1, column 11: section: invalid type: "
       "string \"a\", expected struct Section"},
      {"[section]\nid = \"a\"\n[names]\nb = \"x\"\na = 2\n",
       "TOML parse error at line 5, column 5: names.a: invalid type: integer `2`, expected a "
       "string"},
      {"[section]\nid = \"a\"\n[numbers]\ncount = -1\n",
       "TOML parse error at line 4, column 9: numbers.count: invalid value: integer `-1`, "
       "expected u64"},
      {"[section]\nid = \"a\"\n[numbers]\ncount = 30.0\n",
       "TOML parse error at line 4, column 9: numbers.count: invalid type: floating point "
       "`30.0`, expected u64"},
      {"[section]\nid = \"a\"\n[numbers]\ncount = -inf\n",
       "TOML parse error at line 4, column 9: numbers.count: invalid type: floating point "
       "`-inf`, expected u64"},
      // Faults inside a table are found in document order (toml++ keeps its keys sorted).
      {"[section]\nlabel = 2\nid = 1\n",
       "TOML parse error at line 2, column 9: section.label: "
       "invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    auto doc = from_toml<Doc>(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.error) << c.text;
  }
  // Nesting through dotted keys is bounded.
  std::string deep = "[section]\nid = \"a\"\n[x";
  // The header ends up with 5001 parts. Both this and the 200 nested arrays below must end in an
  // ordinary failure, whose text carries neither path nor position.
  for (int i = 0; i < 5000; ++i) deep += ".x";
  deep += "]\n";
  EXPECT_EQ(failure(from_toml<Doc>(deep)), "recursion limit exceeded");
  std::string arrays =
      "[section]\nid = \"a\"\nextra = " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(failure(from_toml<Doc>(arrays)), "recursion limit exceeded");
  // Syntax faults, a key defined twice among them, are the TOML reader's.
  for (const char* text : {"[section]\nid = \"a\"\nid = \"b\"\n", "[section\n", "a = \n"}) {
    auto doc = from_toml<Doc>(text);
    ASSERT_FALSE(doc) << text;
    // Only the start of the text is compared, since the rest is worded by the parser. The error
    // code is checked as well, because callers can tell bad input by it.
    EXPECT_EQ(doc.error().message().rfind("TOML parse error at line ", 0), 0u)
        << doc.error().message();
    EXPECT_EQ(doc.error().code(), Errc::invalid_data);
  }
}

TEST(TomlRead, NumbersConvertToTheMembersKinds) {
  // ratio is given as the integer 1 and still reads as 1.0, so whole numbers are accepted for
  // float members although floats are not accepted for integer ones.
  auto doc = from_toml<Doc>(
      "[section]\nid = \"a\"\n[numbers]\nratio = 1\nwide = 0.85\ncount = 30\noffset = -4\n");
  ASSERT_TRUE(doc) << failure(doc);
  EXPECT_EQ(*doc->numbers, (Numbers{1.0f, 0.85, 30, -4}));
  // 1e39 fits a double but lies beyond the largest float, about 3.4e38. The reader turns it into
  // infinity and does not report a failure.
  auto big = from_toml<Doc>("[section]\nid = \"a\"\n[numbers]\nratio = 1e39\nwide = nan\n");
  ASSERT_TRUE(big) << failure(big);
  EXPECT_TRUE(std::isinf(*big->numbers->ratio));
  EXPECT_TRUE(std::isnan(*big->numbers->wide));
  // A free-form value keeps them too, and writes them back.
  auto kept = from_toml<Doc>("[section]\nid = \"a\"\nextra = [nan, -inf]\n");
  ASSERT_TRUE(kept) << failure(kept);
  auto written = to_toml(*kept);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_NE(written->find("extra = [\n    nan,\n    -inf,\n]\n"), std::string::npos) << *written;
}

// Compares the whole text, so a change in spacing, quoting or order shows up here. Tables follow
// declaration order with one blank line between them, and absent optionals and empty lists leave
// no line.
TEST(TomlWrite, Layout) {
  Doc doc;
  // The line break in the label selects the triple-quoted form. TOML drops the line break right
  // after the opening quotes, so the one written there does not become part of the value. Quotes
  // and the backslash are still escaped.
  doc.section = {"a", "line one\nsaid \"hi\"\\", {}, Mode::fast, std::nullopt};
  // A list of one element stays on its line, while the two-element lists of the items below are
  // spread out with a trailing comma. The object in extra becomes a sub-table, [other.extra],
  // after the plain members.
  doc.other = Section{"b", std::nullopt, {"only"}, std::nullopt, nlohmann::json{{"k", 1}}};
  // std::map sorts these, which puts the empty key first. That key and the one with a space need
  // quotes in TOML, as bare keys allow neither.
  doc.names = {{"b", "2"}, {"a", "1"}, {"with space", "3"}, {"", "4"}};
  doc.items = {{"i1", std::nullopt, {"x", "y"}, std::nullopt, std::nullopt},
               {"i2", std::nullopt, {}, std::nullopt, nlohmann::json::array({1, "t"})}};
  // 0.1f is written by its widened value, 0.10000000149011612, and narrowing that gives the same
  // float again, so the comparison after reading back can be exact. 1e21 is written out in full
  // with ".0", which keeps it a float.
  doc.numbers = Numbers{0.1f, 1e21, 0, -1};
  auto text = to_toml(doc);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "[section]\n"
            "id = \"a\"\n"
            "label = \"\"\"\n"
            "line one\n"
            "said \\\"hi\\\"\\\\\"\"\"\n"
            "mode = \"fast\"\n"
            "\n"
            "[other]\n"
            "id = \"b\"\n"
            "keys = [\"only\"]\n"
            "\n"
            "[other.extra]\n"
            "k = 1\n"
            "\n"
            "[names]\n"
            "\"\" = \"4\"\n"
            "a = \"1\"\n"
            "b = \"2\"\n"
            "\"with space\" = \"3\"\n"
            "\n"
            "[[items]]\n"
            "id = \"i1\"\n"
            "keys = [\n"
            "    \"x\",\n"
            "    \"y\",\n"
            "]\n"
            "\n"
            "[[items]]\n"
            "id = \"i2\"\n"
            "extra = [\n"
            "    1,\n"
            "    \"t\",\n"
            "]\n"
            "\n"
            "[numbers]\n"
            "ratio = 0.10000000149011612\n"
            "wide = 1000000000000000000000.0\n"
            "count = 0\n"
            "offset = -1\n");
  auto back = from_toml<Doc>(*text);
  ASSERT_TRUE(back) << failure(back);
  EXPECT_EQ(back->section, doc.section);
  EXPECT_EQ(back->names, doc.names);
  EXPECT_EQ(back->numbers, doc.numbers);
}

TEST(TomlWrite, NonFiniteFloatsAndIntegersBeyondTomlsRange) {
  Doc doc;
  doc.section.id = "a";
  // 9223372036854775807 is 2^63 - 1, the largest value of a signed 64-bit integer and the last
  // count that can be written. One more, as set further down, makes the whole write fail.
  doc.numbers =
      Numbers{std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
              std::uint64_t{9223372036854775807u}, std::nullopt};
  auto text = to_toml(doc);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("ratio = nan\nwide = -inf\ncount = 9223372036854775807\n"),
            std::string::npos)
      << *text;
  doc.numbers->count = std::uint64_t{9223372036854775808u};
  auto too_big = to_toml(doc);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "out-of-range value for u64 type");
  // The count is put back in range first; otherwise the earlier failure could hide the one under
  // test. An absent optional is simply left out, but a null inside free-form content has no TOML
  // form and is refused.
  doc.numbers->count = 1;
  doc.section.extra = nlohmann::json{{"k", nullptr}};
  auto null = to_toml(doc);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "unsupported None value");
}

}  // namespace
}  // namespace zelk::codec::tomltest
