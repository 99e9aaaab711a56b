// YAML documents read through buffered content and written in block style.
#include "codec/yaml.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelk::codec::yamltest {

// count and ratio are optional, so a document may leave them out. An Item whose optionals are
// empty is written without those keys, as item b in BlockLayout shows for count.
struct Item {
  std::string name;
  std::optional<std::uint32_t> count;
  std::optional<float> ratio;
  bool on = true;
  std::vector<std::string> tags;
  friend bool operator==(const Item&, const Item&) = default;
};
ZELK_CODEC(Item);

struct Doc {
  std::string title;
  std::vector<Item> items;
  std::optional<nlohmann::json> extra;
  friend bool operator==(const Doc&, const Doc&) = default;
};
ZELK_CODEC(Doc);

using codec::field;
// name has no default, so an item without it fails with a missing field error. The defaults of on
// and tags stand in for an absent key, and the one for on has to agree with the member's own
// initializer. A key that is present with nothing after it is another matter: the cases below
// expect an error for an empty on but an empty list for an empty tags.
ZELK_DEFINE_STRUCT(Item, "Item", field("name", &Item::name), field("count", &Item::count),
                   field("ratio", &Item::ratio),
                   field("on", &Item::on).or_default(+[] { return true; }),
                   field("tags", &Item::tags).or_default());
ZELK_DEFINE_STRUCT(Doc, "Doc", field("title", &Doc::title),
                   field("items", &Doc::items).or_default(), field("extra", &Doc::extra));

namespace {

// Gives the failure text for comparison with an expected message. A document that was read yields
// "(read)" instead, so such a comparison fails with a clear text and error() is not called on a
// success.
std::string failure(const Result<Doc>& r) {
  return r ? std::string("(read)") : r.error().message();
}

Result<Item> one_item(const std::string& body) {
  auto doc = from_yaml<Doc>("title: t\nitems:\n- " + body + "\n");
  if (!doc) return std::move(doc).error();
  return doc->items.at(0);
}

// The type of the field decides here, not the look of the scalar: ~, null, true and 12 stay as
// they are spelled because name is a string.
TEST(YamlRead, AnyScalarIsAText) {
  // The block scalars are indented by four spaces, deeper than the name key. With |- the last line
  // break is dropped, so two lines give "two\nlines", while | keeps one, which gives "kept\n".
  for (const auto& [written, text] : std::vector<std::pair<std::string, std::string>>{
           {"12", "12"},
           {"~", "~"},
           {"null", "null"},
           {"true", "true"},
           {"1.5e3", "1.5e3"},
           {"''", ""},
           {"", ""},
           {"\"a\\tb\"", "a\tb"},
           {"|-\n    two\n    lines", "two\nlines"},
           {"|\n    kept\n", "kept\n"},
           {"'it''s'", "it's"},
       }) {
    auto item = one_item("name: " + written);
    ASSERT_TRUE(item) << written << ": " << item.error().message();
    EXPECT_EQ(item->name, text) << written;
  }
  // A sequence is not turned into text. In "- name: [a]" the bracket is the ninth character, hence
  // column 9, and the message starts with the path of the field.
  auto seq = one_item("name: [a]");
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().message(),
            "items[0].name: invalid type: sequence, expected a string at line 3 column 9");
}

TEST(YamlRead, BooleansNumbersAndAbsentValues) {
  struct Case {
    const char* body;
    // Compared as a part of the message, since the full text also carries the field path and the
    // position.
    const char* error;  // nullptr: reads
    // Called for the cases that read, so it may be null only where error is set.
    void (*check)(const Item&);
  };
  // 0x1E is 16 + 14 = 30 and 0b101 is 5, but 030 has a leading zero and counts as a string.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so it arrives as a floating point
  // number, and 1e999, beyond the range of a double, arrives as a string. Quotes make a string of
  // a number or boolean. A null in any spelling empties an optional field, while tags accepts an
  // empty value but not an explicit ~.
  const Case cases[] = {
      {"name: a", nullptr, [](const Item& i) { EXPECT_TRUE(i.on); }},
      {"name: a\n  on: False", nullptr, [](const Item& i) { EXPECT_FALSE(i.on); }},
      {"name: a\n  on: TRUE", nullptr, [](const Item& i) { EXPECT_TRUE(i.on); }},
      {"name: a\n  on: !!bool |-\n    false", nullptr, [](const Item& i) { EXPECT_FALSE(i.on); }},
      {"name: a\n  on: yes", "invalid type: string \"yes\", expected a boolean", nullptr},
      {"name: a\n  on: 'true'", "invalid type: string \"true\", expected a boolean", nullptr},
      {"name: a\n  on:", "invalid type: Option value, expected a boolean", nullptr},
      {"name: a\n  count: 0x1E", nullptr, [](const Item& i) { EXPECT_EQ(i.count, 30u); }},
      {"name: a\n  count: +7", nullptr, [](const Item& i) { EXPECT_EQ(i.count, 7u); }},
      {"name: a\n  count: 0b101", nullptr, [](const Item& i) { EXPECT_EQ(i.count, 5u); }},
      {"name: a\n  count: 030", "invalid type: string \"030\", expected u32", nullptr},
      {"name: a\n  count: '30'", "invalid type: string \"30\", expected u32", nullptr},
      {"name: a\n  count: -1", "invalid value: integer `-1`, expected u32", nullptr},
      {"name: a\n  count: 1.5", "invalid type: floating point `1.5`, expected u32", nullptr},
      {"name: a\n  count: .nan", "invalid type: floating point `NaN`, expected u32", nullptr},
      {"name: a\n  count: 18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32", nullptr},
      {"name: a\n  count: ~", nullptr, [](const Item& i) { EXPECT_EQ(i.count, std::nullopt); }},
      {"name: a\n  count: NULL", nullptr, [](const Item& i) { EXPECT_EQ(i.count, std::nullopt); }},
      {"name: a\n  count:", nullptr, [](const Item& i) { EXPECT_EQ(i.count, std::nullopt); }},
      {"name: a\n  ratio: .5", nullptr, [](const Item& i) { EXPECT_EQ(i.ratio, 0.5f); }},
      {"name: a\n  ratio: 1", nullptr, [](const Item& i) { EXPECT_EQ(i.ratio, 1.0f); }},
      {"name: a\n  ratio: -.Inf", nullptr,
       [](const Item& i) { EXPECT_EQ(i.ratio, -std::numeric_limits<float>::infinity()); }},
      {"name: a\n  ratio: .NaN", nullptr, [](const Item& i) { EXPECT_TRUE(std::isnan(*i.ratio)); }},
      {"name: a\n  ratio: 1e999", "invalid type: string \"1e999\", expected f32", nullptr},
      {"name: a\n  ratio: '0.5'", "invalid type: string \"0.5\", expected f32", nullptr},
      {"name: a\n  tags:", nullptr, [](const Item& i) { EXPECT_TRUE(i.tags.empty()); }},
      {"name: a\n  tags: [x, 'y']", nullptr,
       [](const Item& i) {
         EXPECT_EQ(i.tags, (std::vector<std::string>{"x", "y"}));
       }},
      {"name: a\n  tags: ~", "invalid type: null, expected a sequence", nullptr},
      {"name: a\n  tags: x", "invalid type: string \"x\", expected a sequence", nullptr},
  };
  for (const Case& c : cases) {
    auto item = one_item(c.body);
    // The pass has to end here for a case that reads, as the checks after it use c.error as a
    // string.
    if (!c.error) {
      ASSERT_TRUE(item) << c.body << ": " << item.error().message();
      c.check(*item);
      continue;
    }
    ASSERT_FALSE(item) << c.body;
    EXPECT_NE(item.error().message().find(c.error), std::string::npos)
        << c.body << ": " << item.error().message();
  }
}

TEST(YamlRead, MappingsOnlyAndWhereFailuresAre) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `title` at line 2 column 1"},
      {"title: a\n---\ntitle: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"[a, b]\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
      {"title: a\nitems:\n- [x, 1]\n",
       "items[0]: invalid type: sequence, expected struct Item at line 3 column 3"},
      {"title: a\nitems:\n- name: x\n- count: 2\n",
       "items[1]: missing field `name` at line 4 column 3"},
      {"title: a\nitems:\n-\n", "items[0]: missing field `name` at line 3 column 2"},
      {"title: a\nitems:\n- name: x\n  name: y\n",
       "items[0]: duplicate field `name` at line 3 column 3"},
      {"Title: a\n", "missing field `title` at line 1 column 1"},
      {"title: a\nitems: ~\n", "items: invalid type: null, expected a sequence at line 2 column 8"},
  };
  for (const Case& c : cases) {
    auto doc = from_yaml<Doc>(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.error) << c.text;
  }
  // The bracket is not closed, so this fails as YAML before the fields matter. Only the error code
  // and the presence of a position are checked, not the wording.
  auto syntax = from_yaml<Doc>("title: [a\nitems: b\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code(), Errc::invalid_data);
  EXPECT_NE(syntax.error().message().find(" at line "), std::string::npos);
}

TEST(YamlRead, AnchorsAliasesAndLimits) {
  // *t repeats a list and *first a whole item, including the list anchored inside it. The << key
  // merges nothing here: with a plain text as its value it is passed over like an unknown key.
  auto doc = from_yaml<Doc>(
      "title: a\nitems:\n- &first\n  name: x\n  tags: &t [p, q]\n- name: y\n  tags: *t\n"
      "- *first\n<<: ignored\n");
  ASSERT_TRUE(doc) << failure(doc);
  ASSERT_EQ(doc->items.size(), 3u);
  EXPECT_EQ(doc->items[1].tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(doc->items[2], doc->items[0]);

  // Aliases of aliases grow without bound; the reader stops them.
  std::string bomb = "title: a\nextra:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every level lists the one before it ten times, so l0 stands for 10 texts, l1 for 100 and l8
  // for 10^9, though the document itself stays small. The reader has to stop by counting
  // repetitions, as the length of the input gives no hint.
  for (int i = 1; i < 9; ++i) {
    const std::string p = "*l" + std::to_string(i - 1);
    bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + p + ", " + p + ", " +
            p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  EXPECT_EQ(failure(from_yaml<Doc>(bomb)), "repetition limit exceeded");
  // 200 nested lists use no aliases, so this meets the limit on depth instead of the one on
  // repetition.
  EXPECT_EQ(failure(from_yaml<Doc>("title: a\nextra: " + std::string(200, '[') +
                                   std::string(200, ']') + "\n")),
            "recursion limit exceeded");
  EXPECT_EQ(failure(from_yaml<Doc>("title: *nowhere\n")), "unknown anchor at line 1 column 8");
}

// Each text must come back unchanged, and the written form shows when quotes are used.
TEST(YamlWrite, TextsKeepTheirValueWhateverTheyLookLike) {
  struct Case {
    std::string text;
    std::string written;  // the line's value
  };
  // Texts that look like a null, boolean or number are quoted, as are those whose spaces, dash or
  // colon would be read as YAML structure. The tab needs an escape, which only double quotes
  // offer. The apostrophe in it's is harmless inside a plain scalar, and yes stays plain because
  // the reader takes it as a string, not as a boolean.
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"", "''"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"~", "'~'"},
      {"NULL", "'NULL'"},
      {"007", "'007'"},
      {"-012", "'-012'"},
      {"1e3", "'1e3'"},
      {"0x1F", "'0x1F'"},
      {"-.inf", "'-.inf'"},
      {".NaN", "'.NaN'"},
      {"12", "'12'"},
      {"a: b", "'a: b'"},
      {" leading", "' leading'"},
      {"- dash", "'- dash'"},
      {"tab\there", "\"tab\\there\""},
      {"it's", "it's"},
      {"ünïcode", "ünïcode"},
      {"yes", "yes"},
  };
  for (const Case& c : cases) {
    // The empty list is still written, as "items: []", while the empty extra leaves no line at
    // all.
    Doc doc{c.text, {}, std::nullopt};
    auto text = to_yaml(doc);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "title: " + c.written + "\nitems: []\n") << c.text;
    auto back = from_yaml<Doc>(*text);
    ASSERT_TRUE(back) << *text << failure(back);
    EXPECT_EQ(back->title, c.text);
  }
}

TEST(YamlWrite, BlockLayout) {
  // The title has a line break but none at its end, which calls for the |- form. The null under z
  // is a value inside extra and is written out, unlike an optional member that is empty.
  Doc doc{"two\nlines",
          {},
          nlohmann::json{
              {"k", nlohmann::json::array()}, {"m", nlohmann::json::object()}, {"z", nullptr}}};
  // 0.85f has to appear as 0.85, the short form that reads back to the same float, not with the
  // extra digits it would show as a double.
  doc.items.push_back({"a", 30, 0.85f, true, {}});
  doc.items.push_back({"b", std::nullopt, 1e-7f, false, {"x", "y"}});
  doc.items.push_back({"c", std::nullopt, std::numeric_limits<float>::infinity(), true, {}});
  auto text = to_yaml(doc);
  ASSERT_TRUE(text) << text.error().message();
  // Dashes stand in the same column as the key that owns the list, and the further keys of an item
  // are indented by two spaces to line up with its first.
  EXPECT_EQ(*text,
            "title: |-\n"
            "  two\n"
            "  lines\n"
            "items:\n"
            "- name: a\n"
            "  count: 30\n"
            "  ratio: 0.85\n"
            "  on: true\n"
            "  tags: []\n"
            "- name: b\n"
            "  ratio: 1e-7\n"
            "  on: false\n"
            "  tags:\n"
            "  - x\n"
            "  - y\n"
            "- name: c\n"
            "  ratio: .inf\n"
            "  on: true\n"
            "  tags: []\n"
            "extra:\n"
            "  k: []\n"
            "  m: {}\n"
            "  z: null\n");
  auto back = from_yaml<Doc>(*text);
  ASSERT_TRUE(back) << failure(back);
  // Comparing whole documents works because infinity equals itself; a NaN ratio would make this
  // fail even after a correct round trip.
  EXPECT_EQ(*back, doc);
}

}  // namespace
}  // namespace zelk::codec::yamltest
