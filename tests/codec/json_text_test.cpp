// JSON text: the number, string and date-time forms, the two layouts, and the reader's
// syntax failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/datetime.h"

namespace zelk::codec {
namespace {

TEST(JsonText, FloatsAreTheShortestTextThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  };
  // Doubles are written in full up to 1e15 and take an exponent from 1e16; at the small end 0.0001
  // stays plain and 1e-7 does not. Whole numbers keep ".0" so that they still read as floats, and
  // negative zero keeps its sign.
  for (Case c : {Case{1.0, "1.0"}, Case{0.5, "0.5"}, Case{-0.0, "-0.0"}, Case{1e21, "1e21"},
                 Case{1e-7, "1e-7"}, Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"},
                 Case{0.0001, "0.0001"}, Case{123.456, "123.456"}, Case{1.5e300, "1.5e300"},
                 Case{0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(to_json(c.v), c.text);
  }
  // The digits must be sought at 32-bit precision: widened to a double first, 0.87f would print as
  // 0.8700000047683716.
  EXPECT_EQ(to_json(0.87f), "0.87");
  EXPECT_EQ(to_json(1e-6f), "0.000001");
  // A float changes to the exponent sooner than a double: 1e13f is already short, while the double
  // 1e15 above is written in full.
  EXPECT_EQ(to_json(1e13f), "1e13");
  // JSON has no spelling for NaN or the infinities, so null is written and the number cannot be
  // recovered from the text.
  EXPECT_EQ(to_json(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_json(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(to_json(std::optional<double>(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonText, StringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(to_json(std::string("a\"b\\c/\n\t\x01\x7f\xc3\xa9")), R"("a\"b\\c/\n\t\u0001)"
                                                                  "\x7f\xc3\xa9\"");
  // 0x1f is the last control character; its hex digits are written in lower case.
  EXPECT_EQ(to_json(std::string("\b\f\r\x1f")), R"("\b\f\r\u001f")");
}

// Long texts go through the string's word-at-a-time path: every escape at every position of
// texts of many lengths comes out as the byte-by-byte rule writes it.
TEST(JsonText, EscapesInLongTextsLandWhereTheyBelong) {
  // The reference writer looks at one byte at a time, so the faster path is compared with
  // separate, simpler logic.
  auto by_byte = [](std::string_view s) {
    std::string out = "\"";
    // The byte must be unsigned: as a negative char, 0xc3 would pass the test below 0x20 and be
    // escaped as a control character.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // The zero byte needs the counted constructor, since a literal would end at it and give an empty
  // string. The lone 0xc3 and 0xff are not UTF-8, yet the writer copies them as they are.
  const std::string specials[] = {
      "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", " ", "\xc3", "\xff"};
  // Up to 39 filler bytes put the special at each offset within an eight-byte word, with whole
  // words before and after it.
  for (std::size_t length = 0; length < 40; ++length) {
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        // Two escapes side by side at the end make the writer resume after the first one and then
        // escape again at once.
        if (length % 3 == 0) text += "\x01\x01";  // a second and third escape
        // A buffer that already holds text shows that the writer appends and does not overwrite.
        std::string out = "prefix";
        append_json_string(out, text);
        EXPECT_EQ(out, "prefix" + by_byte(text)) << length << " " << at;
        // Verbatim: nothing escaped and well-formed UTF-8, whichever word the byte sits in.
        EXPECT_EQ(json_verbatim(text), by_byte(text) == '"' + text + '"' && is_valid_utf8(text))
            << length << " " << at;
      }
    }
  }
}

// Well-formed UTF-8 by the book, one character at a time: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool utf8_by_character(std::string_view s) {
  // At the top of each turn i stands on the first byte of a character. That byte gives the length
  // n and the leading bits of the code point c.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      // 0xc0 and 0xc1 are left out because they could only begin two-byte spellings of ASCII.
      n = 2;
      c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      c = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      // A lead above 0xf4 would pass U+10FFFF whatever follows. 0xf4 itself still can, so the
      // value is tested again below.
      n = 4;
      c = b & 0x07;
    } else {
      // A continuation byte standing where a character should begin ends up here too.
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap, and passing this test keeps s[i +
    // k] in range.
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For e2 82 ac, c goes from 0x2 to 0x82 to 0x20ac.
      c = (c << 6) | (cont & 0x3f);
    }
    // Sequences of the right shape can still be wrong: e0 80 af gives 0x2f, too small for three
    // bytes; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000. Two-byte forms need
    // no test, as their leads start at 0xc2.
    if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10ffff ||
        (c >= 0xd800 && c <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// Short texts are settled by overlapping loads and long ones a word at a time: every kind of
// sequence, good and bad, at every position of texts of every length around those sizes.
TEST(JsonText, Utf8CheckAtEveryPositionAndLength) {
  // The first four are well formed, up to the highest code point, and the last is plain ASCII.
  // Those between are malformed: cut short, stray, overlong, a surrogate or out of range.
  const std::string sequences[] = {"\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80",
                                   "\xf4\x8f\xbf\xbf",
                                   "\xc3",
                                   "\xe2\x82",
                                   "\xf0\x9f\x98",
                                   "\xa9",
                                   "\xff",
                                   "\xc0\xaf",
                                   "\xe0\x80\xaf",
                                   "\xed\xa0\x80",
                                   "\xf4\x90\x80\x80",
                                   "\xf8\x88\x80\x80\x80",
                                   "\x7f"};
  for (std::size_t length = 0; length < 40; ++length) {
    // Length 0 is included: an empty text counts as well formed.
    EXPECT_TRUE(is_valid_utf8(std::string(length, 'a'))) << length;
    for (const std::string& seq : sequences) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, seq);
        EXPECT_EQ(is_valid_utf8(text), utf8_by_character(text)) << length << " " << at;
        // A second sequence further on: the first one alone decides nothing.
        std::string twice = text + std::string(length % 9, 'b') + seq;
        // The gap runs from 0 to 8 bytes as the length grows, so the second sequence may touch the
        // first or fall in a later word.
        EXPECT_EQ(is_valid_utf8(twice), utf8_by_character(twice)) << length << " " << at;
      }
    }
  }
}

TEST(JsonText, DateTimes) {
  using namespace std::chrono;
  // A date alone means midnight UTC, to which the time of day is added; the cases below add
  // fractions to this base.
  DateTime base = sys_days(year(2026) / 12 / 12) + hours(16) + minutes(55) + seconds(9);
  EXPECT_EQ(format_rfc3339(base), "2026-12-12T16:55:09Z");
  // Fractions are written in groups of three digits: 120 ms needs three, 1.5 ms six and 123 ns
  // nine. A zero fraction is left out altogether.
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2026-12-12T16:55:09.120Z");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(1'500'000)), "2026-12-12T16:55:09.001500Z");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(123)), "2026-12-12T16:55:09.000000123Z");
  // The flag writes the zero offset as +00:00 in place of Z.
  EXPECT_EQ(format_rfc3339(base, true), "2026-12-12T16:55:09+00:00");
  EXPECT_EQ(to_json(base), "\"2026-12-12T16:55:09Z\"");

  auto shifted = parse_rfc3339("2026-12-12T18:55:09.5+02:00");
  ASSERT_TRUE(shifted);
  // The offset is subtracted, so 18:55 at +02:00 is 16:55 UTC, and the single digit .5 means 500
  // ms, not 5.
  EXPECT_EQ(*shifted, base + milliseconds(500));
  struct Bad {
    const char* text;
    const char* error;
  };
  // Month 13 has the right shape and fails only on its range, which is told apart from a wrong
  // character, a short text and a long one.
  for (Bad b : {Bad{"2026-12-12", "premature end of input"},
                Bad{"2026-12-12X16:55:09Z", "input contains invalid characters"},
                Bad{"2026-12-12T16:55:09Zjunk", "trailing input"},
                Bad{"2026-13-12T16:55:09Z", "input is out of range"}}) {
    auto r = parse_rfc3339(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error);
  }
  EXPECT_EQ(from_json<DateTime>("5").error().message(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
            "line 1 column 1");
}

TEST(JsonText, IndentedLayout) {
  // The keys are given out of order and come out sorted. Empty containers stay on one line even in
  // the indented layout.
  nlohmann::json v = {{"b", {1, 2}},
                      {"a", nlohmann::json::object()},
                      {"c", nlohmann::json::array()},
                      {"d", {{"x", nullptr}}}};
  EXPECT_EQ(to_json_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json(v), R"({"a":{},"b":[1,2],"c":[],"d":{"x":null}})");
}

// Containers nested deeper than the writer keeps in place lay out as shallow ones do.
TEST(JsonText, DeepNestingInBothLayouts) {
  nlohmann::json v = 7;
  // Arrays and objects alternate: 7 becomes [7,0], then {"k":[7,0],"n":1}, and so on for 40
  // levels.
  for (int depth = 0; depth < 40; ++depth)
    v = depth % 2 ? nlohmann::json{{"k", v}, {"n", depth}} : nlohmann::json::array({v, depth});
  // The library's own dump serves as the reference; only integers are used, so the two cannot
  // differ over float digits.
  EXPECT_EQ(to_json(v), v.dump());
  EXPECT_EQ(to_json_pretty(v), v.dump(2));
}

TEST(JsonText, FreeFormValuesKeepIntegerKindsAndLastDuplicate) {
  auto v = from_json<nlohmann::json>(
      R"({"u":18446744073709551615,"i":-9223372036854775808,"f":-0,"big":18446744073709551616,"k":1,"k":2})");
  ASSERT_TRUE(v) << v.error().message();
  // This is the largest unsigned 64-bit integer; "big" is one more, no longer fits and becomes a
  // float.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // An integer cannot hold a negative zero, so -0 is read as a float and written back as -0.0.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ((*v)["k"], 2);
  EXPECT_EQ(
      to_json(*v),
      R"({"big":1.8446744073709552e19,"f":-0.0,"i":-9223372036854775808,"k":2,"u":18446744073709551615})");
}

// Emptying a value before it is freed leaves arrays and objects of every shape empty and of
// their type, scalars as they were; a value nested far deeper than the levels emptied is
// still freed whole (the rest goes to the library's own destructor, not down the stack).
TEST(JsonText, EmptiedValuesKeepTheirTypeAndDeepOnesAreFreedWhole) {
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      nlohmann::json::array(),
      {{"text", "ping"}},
      {{"a", {1, 2, {{"b", nullptr}}}}, {"c", {{"d", {{"e", "f"}}}}}},
      nlohmann::json::array({"x", nlohmann::json::array({nlohmann::json::object()})}),
      "text",
      42,
      nullptr,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    // A copy is emptied so that the case itself stays whole for the comparisons.
    nlohmann::json v = c;
    empty_members(v);
    EXPECT_EQ(v.type(), c.type());
    if (c.is_structured())
      EXPECT_TRUE(v.empty());
    else
      EXPECT_EQ(v, c);
  }
  for (const bool arrays : {true, false}) {
    nlohmann::json deep = 1;
    // The value is moved at each step. A copy would walk all the levels built so far and recurse
    // just as deep.
    for (int i = 0; i < 200000; ++i) {
      nlohmann::json outer = arrays ? nlohmann::json::array() : nlohmann::json::object();
      if (arrays)
        outer.push_back(std::move(deep));
      else
        outer["k"] = std::move(deep);
      deep = std::move(outer);
    }
    empty_members(deep);
    // Only the outermost container is looked at here. If freeing the rest ran down the stack, the
    // program would crash instead of failing an expectation.
    EXPECT_TRUE(deep.empty());
  }
}

TEST(JsonText, SyntaxFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is that of the last character taken: the bracket in "[1,]" is the fourth, and at
  // the end of input it is the final character, as in "[1" at column 2.
  for (Case c : {
           Case{"[1,]", "trailing comma at line 1 column 4"},
           Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
           Case{R"({1:2})", "key must be a string at line 1 column 2"},
           Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
           Case{"[1", "EOF while parsing a list at line 1 column 2"},
           Case{R"("abc)", "EOF while parsing a string at line 1 column 4"},
           Case{"\"a\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
                "3"},
           Case{R"("\q")", "invalid escape at line 1 column 3"},
           Case{R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
           Case{"01", "invalid number at line 1 column 2"},
           Case{"1.", "EOF while parsing a value at line 1 column 2"},
           Case{"1e400", "number out of range at line 1 column 5"},
           Case{"-", "EOF while parsing a value at line 1 column 1"},
           Case{"tru", "EOF while parsing a value at line 1 column 3"},
           Case{"x", "expected value at line 1 column 1"},
           Case{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
       }) {
    auto r = from_json<nlohmann::json>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // The same failures inside strings longer than one eight-byte step of the scan.
  const std::string run(20, 'a');
  // Control characters are reported where they stand: a quote, 20 letters and then 0x01 give
  // column 22. Bad UTF-8 is reported at the closing quote instead: 1 + 20 + 1 + 10 + 1 gives 33.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"\"" + run + "\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
            "22"},
           {"[\n\"" + run + run + "\x1f\"]",
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
            "42"},
           {"\"" + run + "bbbbbbbbbb", "EOF while parsing a string at line 1 column 31"},
           {"\"" + run + "\\", "EOF while parsing a string at line 1 column 22"},
           {"\"" + run + "\xff" + "bbbbbbbbbb\"", "invalid unicode code point at line 1 column 33"},
           {"\"" + run + "\\n\xc3" + run + "\"", "invalid unicode code point at line 1 column 45"},
       }) {
    auto r = from_json<nlohmann::json>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error) << text;
  }
  // Strings with and without escapes, one after another: each keeps its own text.
  auto strings = from_json<std::vector<std::string>>(
      R"(["plain text longer than eight", "tab\there and \u00e9 then more text", "", "\"q\"",)"
      " \"after the escapes, plain again\", \"caf\xc3\xa9 \xf0\x9f\x98\x80 raw\"]");
  ASSERT_TRUE(strings) << strings.error().message();
  // Text left over from an escaped string would show in the plain ones that follow it.
  EXPECT_EQ(*strings,
            (std::vector<std::string>{
                "plain text longer than eight", "tab\there and \xc3\xa9 then more text", "",
                "\"q\"", "after the escapes, plain again", "caf\xc3\xa9 \xf0\x9f\x98\x80 raw"}));
  // Keys go through the same reading as values: the first key ends in a real line feed and the
  // second value in a single backslash.
  auto keyed = from_json<std::map<std::string, std::string>>(
      R"({"a key longer than eight\n": "v1", "k": "a value longer than eight\\"})");
  ASSERT_TRUE(keyed) << keyed.error().message();
  EXPECT_EQ(*keyed, (std::map<std::string, std::string>{{"a key longer than eight\n", "v1"},
                                                        {"k", "a value longer than eight\\"}}));

  // The two halves combine into one code point, 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written
  // as four bytes and not as two three-byte surrogates.
  auto surrogates = from_json<std::string>(R"("\ud83d\ude00")");
  ASSERT_TRUE(surrogates);
  EXPECT_EQ(*surrogates, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace zelk::codec
