#include <limits>

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::codec::maps {

struct Entry {
  std::string name;
  std::vector<std::string> owners;
  std::optional<std::string> note;
};
ZELK_CODEC(Entry);

struct Listed {
  std::string name;
  std::optional<std::string> note;
};
ZELK_CODEC(Listed);

struct Holder {
  std::map<std::string, Entry> entries;
};
ZELK_CODEC(Holder);

struct Counted {
  std::string name;
  std::vector<std::string> owners;
  std::vector<std::string> items;
};
ZELK_CODEC(Counted);

struct Threshold {
  std::optional<float> exact;
  float shortest = 0;
};
ZELK_CODEC(Threshold);

struct Renamed {
  std::optional<std::string> level;
};
ZELK_CODEC(Renamed);

using codec::field;
ZELK_DEFINE_STRUCT(Entry, "Entry", field("name", &Entry::name),
                   field("owners", &Entry::owners).or_default(), field("note", &Entry::note));
ZELK_DEFINE_STRUCT(Listed, "Listed", field("name", &Listed::name),
                   field("note", &Listed::note).or_default());
ZELK_DEFINE_STRUCT(Holder, "Holder", field("entries", &Holder::entries));
ZELK_DEFINE_STRUCT(Counted, "Counted", field("name", &Counted::name),
                   field("owners", &Counted::owners).or_default(),
                   field("items", &Counted::items).counts_given());
ZELK_DEFINE_STRUCT(Threshold, "Threshold", field("exact", &Threshold::exact),
                   field("shortest", &Threshold::shortest));
ZELK_DEFINE_STRUCT(Renamed, "Renamed",
                   field("default_level", &Renamed::level).also("defaultLevel").also("level"));

namespace {

void expect_later_entry_whole(const Result<Holder>& h) {
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->entries.size(), 1u);
  const Entry& a = h->entries.at("a");
  EXPECT_EQ(a.name, "y");
  EXPECT_EQ(a.owners, std::vector<std::string>{"2"});  // not appended to the first list
  EXPECT_FALSE(a.note);                                // not left over from the first entry
}

// A key repeated in a map is no error; the later value replaces the earlier one entirely.
TEST(CodecMaps, RepeatedKeyTakesLaterValueWhole) {
  const std::string text =
      R"({"entries":{"a":{"name":"x","owners":["1"],"note":"n"},"a":{"name":"y","owners":["2"]}}})";
  expect_later_entry_whole(from_json<Holder>(text));

  std::vector<std::uint8_t> bytes;
  CborWriter w(bytes);
  w.map_head(1);
  w.text("entries");
  w.map_head(2);
  w.text("a");
  write_value(w, Entry{"x", {"1"}, "n"});
  w.text("a");
  write_value(w, Entry{"y", {"2"}, std::nullopt});
  expect_later_entry_whole(from_cbor<Holder>(bytes));
}

// In the array form only members with a stated default may be left off at the end.
TEST(CodecArrayForm, OnlyDefaultedMembersMayBeLeftOff) {
  auto entry = from_json<Entry>(R"(["x", ["o"]])");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(),
            "invalid length 2, expected struct Entry with 3 elements at line 1 column 12");
  auto value = from_value<Entry>(nlohmann::json::array({"x", nlohmann::json::array()}));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "invalid length 2, expected struct Entry with 3 elements");
  EXPECT_TRUE(from_json<Entry>(R"(["x", ["o"], null])"));

  auto listed = from_json<Listed>(R"(["x"])");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_FALSE(listed->note);
  // The object form is unchanged: an absent optional member is none.
  EXPECT_TRUE(from_json<Entry>(R"({"name":"x"})"));
}

// A short array names the position of the member it lacks, or for a member so marked the
// number of elements it gave.
TEST(CodecArrayForm, ShortArrayNamesPositionOrCount) {
  auto position = from_json<Entry>(R"(["x"])");
  ASSERT_FALSE(position);
  EXPECT_EQ(position.error().message(),
            "invalid length 2, expected struct Entry with 3 elements at line 1 column 5");
  auto text = from_json<Counted>(R"(["x"])");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "invalid length 1, expected struct Counted with 3 elements at line 1 column 5");
  auto value = from_value<Counted>(nlohmann::json::array({"x"}));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "invalid length 1, expected struct Counted with 3 elements");
}

// A member may be read under two more names; two names of one member fail as a repetition
// that names the member's own name.
TEST(CodecNames, SecondAndThirdNames) {
  for (const char* text :
       {R"({"default_level":"L2"})", R"({"defaultLevel":"L2"})", R"({"level":"L2"})"}) {
    auto r = from_json<Renamed>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->level, "L2");
  }
  auto both = from_json<Renamed>(R"({"level":"L1","defaultLevel":"L2"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "duplicate field `default_level` at line 1 column 28");
  EXPECT_EQ(to_json(Renamed{"L3"}), R"({"default_level":"L3"})");
}

// A 32-bit float member holds its exact widening in the value form; text forms keep the
// shortest text.
TEST(CodecValueForm, WidenedFloats) {
  const Threshold t{0.7f, 0.7f};
  EXPECT_EQ(to_json(to_value(t)), R"({"exact":0.699999988079071,"shortest":0.699999988079071})");
  EXPECT_EQ(to_json(t), R"({"exact":0.7,"shortest":0.7})");
  const Threshold odd{std::numeric_limits<float>::infinity(), 1.0f};
  EXPECT_TRUE(to_value(odd)["exact"].is_null());
  EXPECT_TRUE(to_value(Threshold{std::nullopt, 0})["exact"].is_null());
}

}  // namespace
}  // namespace zelk::codec::maps
