/*
 * Checks the debug text of values and the JSON, CBOR and in-memory value forms of small sample
 * types. Types declared here are first registered with the codec by macros that give each member
 * its key, and the tests then encode, decode and compare them. Failures are matched by their whole
 * message, so the wording is part of what is fixed. Those read from a JSON value or from CBOR
 * carry no line and column.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "sample_types.h"

namespace zelk::codec::sample {

// A recursive type: each link may hold the next one.
struct Link {
  std::string name;
  // Link is still incomplete at this point and an optional needs a complete type, so the box
  // supplies the indirection. An empty optional ends the chain.
  std::optional<Boxed<Link>> next;
  // The round trips need this to compare boxed links by content: a decoded chain lives in other
  // storage than its source.
  friend bool operator==(const Link&, const Link&) = default;
};
ZELK_CODEC(Link);

using codec::field;
// The key on the wire is nextLink, not the member's name; the debug text shows it as next_link.
ZELK_DEFINE_STRUCT(Link, "Link", field("name", &Link::name), field("nextLink", &Link::next));

namespace {

TEST(CodecDebug, StructsEnumsAndValues) {
  // nlohmann::json keeps object keys sorted, so "b", given before "a", prints after it.
  TaskRow row{"t1",  "p1", 3,    std::nullopt,
              {"a"}, true, 0.5f, nlohmann::json{{"b", 1}, {"a", nullptr}, {"c", {1.5, "x"}}}};
  // An absent optional prints as None, while a null inside the free-form value prints as Null.
  EXPECT_EQ(to_debug(row),
            "TaskRow { task_id: \"t1\", peer_id: \"p1\", attempts: 3, note: None, tags: [\"a\"], "
            "urgent: true, score: 0.5, input: Object {\"a\": Null, \"b\": Number(1), \"c\": Array "
            "[Number(1.5), String(\"x\")]} }");
  EXPECT_EQ(to_debug(Phase::running), "Running");
  // An alternative without members prints as its bare name, with no braces.
  EXPECT_EQ(to_debug(SessionStrategy{Stateless{}}), "Stateless");
  EXPECT_EQ(to_debug(SessionStrategy{NativeCli{"f", "c", 2}}),
            "NativeCli { flag: \"f\", capture: Some(\"c\"), max_turns: 2 }");
  // A capital starts a new word but a digit does not, so X25519 stays in one piece.
  EXPECT_EQ(debug_field_name("senderX25519Public"), "sender_x25519_public");
  // Hyphens and underscores both separate words here and in the next case.
  EXPECT_EQ(debug_variant_name("permission-token-missing"), "PermissionTokenMissing");
  EXPECT_EQ(debug_variant_name("loopback_only"), "LoopbackOnly");
}

TEST(CodecBoxed, RecursiveValuesRoundTrip) {
  Link chain{"a", Link{"b", Link{"c", std::nullopt}}};
  std::string j = to_json(chain);
  // The last link leaves nextLink out instead of writing null.
  EXPECT_EQ(j, R"({"name":"a","nextLink":{"name":"b","nextLink":{"name":"c"}}})");
  auto back = from_json<Link>(j);
  // ASSERT ends the test here on failure; EXPECT would go on to dereference a result that holds no
  // value.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, chain);
  auto cb = from_cbor<Link>(to_cbor(chain));
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(*cb, chain);
  auto val = from_value<Link>(to_value(chain));
  ASSERT_TRUE(val);
  EXPECT_EQ(*val, chain);
  Link copy = chain;  // deep copy
  (*copy.next)->name = "z";
  // If both chains shared one box, the write through the copy would have turned this "b" into "z".
  EXPECT_EQ((*chain.next)->name, "b");
  // The box leaves no trace in the text: Some holds the Link directly.
  EXPECT_EQ(to_debug(Link{"x", Link{"y", std::nullopt}}),
            "Link { name: \"x\", next_link: Some(Link { name: \"y\", next_link: None }) }");
  // Columns count from 1, and the 5 is the 24th character.
  auto bad = from_json<Link>(R"({"name":"a","nextLink":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid type: integer `5`, expected struct Link at line 1 column 24");
}

}  // namespace
}  // namespace zelk::codec::sample

namespace zelk::codec::sample {
namespace {

TEST(CodecWords, MapFormTakesAUnitValue) {
  // {"running": {}} and {"running": null} name the word; CBOR null is no unit.
  auto from_map = from_value<Phase>(nlohmann::json{{"running", nlohmann::json::object()}});
  ASSERT_TRUE(from_map);
  EXPECT_EQ(*from_map, Phase::running);
  ASSERT_TRUE(from_value<Phase>(nlohmann::json{{"running", nullptr}}));
  // 0x67 heads a text of seven bytes, so it must change along with the word.
  const std::vector<std::uint8_t> cbor_null = {0xa1, 0x67, 'r', 'u', 'n', 'n', 'i', 'n', 'g', 0xf6};
  auto r = from_cbor<Phase>(cbor_null);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: Option value, expected unit");
  // 0x47 heads a byte string of the same seven letters, where 0x67 above headed a text.
  const std::vector<std::uint8_t> byte_word = {0x47, 'r', 'u', 'n', 'n', 'i', 'n', 'g'};
  EXPECT_EQ(from_cbor<Phase>(byte_word).value(), Phase::running);  // a byte string holds the word
  // The word is known, but a unit carries no data, so a number in its place is refused.
  auto bad = from_value<Phase>(nlohmann::json{{"running", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace zelk::codec::sample

namespace zelk::codec::sample {
namespace {

TEST(CodecTagged, ValueTakesATextTagOnlyAtTheTop) {
  // At the top of a JSON value only a text names the variant; in its members the variant's
  // position is accepted too.
  auto top = from_value<SessionStrategy>(nlohmann::json{{"kind", 0}});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "invalid type: integer `0`, expected variant identifier");
  // The tag is taken off before counting: one of the two elements is left, hence length 1 against
  // 0.
  auto unit_array = from_json<SessionStrategy>(R"(["stateless",1])");
  ASSERT_FALSE(unit_array);
  EXPECT_EQ(unit_array.error().message(), "invalid length 1, expected 0 elements in sequence");
  // The object form passes over a member it does not know, where the array form refused an extra
  // element.
  EXPECT_TRUE(from_json<SessionStrategy>(R"({"kind":"stateless","extra":1})"));
  // Read out of a value, a plain struct's enum members take text tags only; inside a tagged
  // value everything is buffered and the variant's position names it too.
  nlohmann::json env = {{"id", "e"}, {"strategy", {{"kind", "stateless"}}}, {"history", {{{"kind", 0}}}}};
  // The strategy has a text tag and passes; the refusal comes from the numbered tag in history.
  auto plain = from_value<Envelope>(env);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "invalid type: integer `0`, expected variant identifier");
  // The very same env decodes once it sits inside the tagged wrap message.
  auto wrapped = from_value<Message>(nlohmann::json{{"type", "wrap"}, {"env", env}});
  ASSERT_TRUE(wrapped) << wrapped.error().message();
}

}  // namespace
}  // namespace zelk::codec::sample

namespace zelk::codec::sample {

struct Policy {
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::vector<std::string>> denied;
  friend bool operator==(const Policy&, const Policy&) = default;
};
ZELK_CODEC(Policy);
// With in_array() an object may drop both members, but an array must give both, with null standing
// for none.
ZELK_DEFINE_STRUCT(Policy, "Policy", field("allowed", &Policy::allowed).in_array(),
                   field("denied", &Policy::denied).in_array());

namespace {

TEST(CodecFields, InArrayMembersMustBeGivenPositionally) {
  EXPECT_TRUE(from_json<Policy>("{}"));
  auto both = from_json<Policy>(R"([null,["x"]])");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (Policy{std::nullopt, std::vector<std::string>{"x"}}));
  // Column 6 is the closing bracket, where the missing second element shows.
  auto short_array = from_json<Policy>(R"([null])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(),
            "invalid length 1, expected struct Policy with 2 elements at line 1 column 6");
  auto short_value = from_value<Policy>(nlohmann::json::array({nullptr}));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().message(),
            "invalid length 1, expected struct Policy with 2 elements");
}

}  // namespace
}  // namespace zelk::codec::sample

namespace zelk::codec::sample {

struct Noted {
  std::optional<std::string> note;
  std::string body;
  friend bool operator==(const Noted&, const Noted&) = default;
};
ZELK_CODEC(Noted);
// The second member is body in C++ but "more" on the wire.
ZELK_DEFINE_STRUCT(Noted, "Noted", field("note", &Noted::note), field("more", &Noted::body));

namespace {

TEST(CodecFields, ShortArrayCountsTheElementsGiven) {
  // A required member after one that may be absent: the failure counts the elements given.
  auto r = from_json<Noted>("[]");
  // Passing over the optional note must not raise the count to 1: nothing was given, so the length
  // is 0.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid length 0, expected struct Noted with 2 elements at line 1 column 2");
  auto v = from_value<Noted>(nlohmann::json::array());
  EXPECT_EQ(v.error().message(), "invalid length 0, expected struct Noted with 2 elements");
}

}  // namespace
}  // namespace zelk::codec::sample
