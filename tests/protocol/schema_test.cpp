/*
 * Runs pairs of schema and value through the validator and compares the one failure it reports, a
 * path and a message, or checks that there is none. The table fixes which keywords count, how
 * numbers and lengths are compared, and which failure wins when several apply. A malformed or
 * unlisted keyword is passed over, not reported as an error. The last test fixes the sentences
 * built from a failure.
 */
#include "protocol/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/codec.h"

namespace zelk::protocol {
namespace {

// The result is unwrapped without a check, so the texts in the table must be valid JSON.
nlohmann::json parse(std::string_view text) {
  return codec::from_json<nlohmann::json>(text).value();
}

// Type and enum go by how a number was parsed, not by its value: 3.0 and 1e2 are floats and fail
// `integer`, and 1.0 is not in [1,2]. 2^64 fits no 64-bit integer, is read as a float and fails
// too. A list of types or an unknown type name checks nothing.
TEST(SchemaValidation, RulesTable) {
  struct Case {
    // Kept as text, so that spellings such as 3.0 reach the parser and a failing row can be
    // printed as it was written.
    std::string schema, value;
    // The message is compared whole. Type failures show the value as compact JSON with sorted
    // keys, while enum failures show the allowed values with their kind, as in Number(1).
    std::string path, message;  // empty path: valid
  };
  // Lengths count code points: "é" is two bytes but has length 1. A limit of 2.0 or -1 is not
  // taken as a length and is ignored. Bounds compare as doubles, where 2^53 + 1 rounds to 2^53 and
  // so does not exceed it. Properties are visited in key order, so with both `a` and `b` wrong,
  // `$.a` is reported. An absent property is not checked unless `required` names it, and `items`
  // counts only when it is a single schema, not a list.
  for (
      const Case& c : {
          // schemas that accept everything
          Case{"true", "1"},
          Case{"null", "{}"},
          Case{R"("string")", "1"},
          Case{"{}", "[1]"},
          // type
          Case{R"({"type":"integer"})", "3"},
          Case{R"({"type":"integer"})", "-3"},
          Case{R"({"type":"integer"})", "3.0", "$", "type mismatch: expected `integer`, got 3.0"},
          Case{R"({"type":"integer"})", "1e2", "$", "type mismatch: expected `integer`, got 100.0"},
          Case{R"({"type":"integer"})", "18446744073709551616", "$",
               "type mismatch: expected `integer`, got 1.8446744073709552e19"},
          Case{R"({"type":"number"})", "3"},
          Case{R"({"type":["string","null"]})", "3"},
          Case{R"({"type":"whatever"})", "3"},
          Case{R"({"type":"string"})", R"({"b":1,"a":[true]})", "$",
               R"(type mismatch: expected `string`, got {"a":[true],"b":1})"},
          Case{R"({"type":"object"})", R"("x")", "$",
               R"(type mismatch: expected `object`, got "x")"},
          Case{R"({"type":"null"})", "null"},
          Case{R"({"type":"boolean"})", "null", "$", "type mismatch: expected `boolean`, got null"},
          Case{R"({"type":"boolean"})", "true"},
          Case{R"({"type":"array"})", "{}", "$", "type mismatch: expected `array`, got {}"},
          Case{R"({"type":"array"})", "[1]"},
          Case{R"({"type":"number"})", R"("1")", "$",
               R"(type mismatch: expected `number`, got "1")"},
          Case{R"({"type":"string"})", R"("s")"},
          Case{R"({"type":"object"})", "{}"},
          Case{R"({"type":"objekt"})", "3"},
          Case{R"({"type":"nul"})", "3"},
          // enum
          Case{R"({"enum":[1,2]})", "1"},
          Case{R"({"enum":[1,2]})", "1.0", "$", "not in enum [Number(1), Number(2)]"},
          Case{R"({"enum":[]})", "1", "$", "not in enum []"},
          Case{R"({"enum":[null,true,"a",[1],{"k":1.5}]})", R"({"k":1.5})"},
          Case{
              R"({"enum":[null,true,"a\"b",[1],{"k":1.5}]})", "2", "$",
              R"(not in enum [Null, Bool(true), String("a\"b"), Array [Number(1)], Object {"k": Number(1.5)}])"},
          // lengths in code points
          Case{R"({"minLength":2})", R"("é")", "$", "string len < minLength=2"},
          Case{R"({"minLength":2})", R"("éé")"},
          Case{R"({"maxLength":1})", R"("ab")", "$", "string len > maxLength=1"},
          Case{R"({"minLength":2.0})", R"("a")"},
          Case{R"({"minLength":-1})", R"("a")"},
          // bounds
          Case{R"({"minimum":0})", "-1", "$", "-1 < minimum=0"},
          Case{R"({"maximum":10})", "10.5", "$", "10.5 > maximum=10"},
          Case{R"({"minimum":1.5})", "1", "$", "1 < minimum=1.5"},
          Case{R"({"maximum":0.001})", "1", "$", "1 > maximum=0.001"},
          Case{R"({"maximum":9007199254740992})", "9007199254740993"},
          Case{R"({"minimum":"0"})", "-1"},
          // objects
          Case{R"({"required":["a","b"]})", "{}", "$", "missing required field `a`"},
          Case{R"({"required":[1,"b"]})", R"({"a":1})", "$", "missing required field `b`"},
          Case{R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})",
               R"({"a":1,"b":2})", "$.a", "type mismatch: expected `string`, got 1"},
          Case{R"({"properties":{"name":{"type":"string"}}})", R"({"name":42})", "$.name",
               "type mismatch: expected `string`, got 42"},
          Case{R"({"properties":{"x":{"type":"string"}}})", R"({"y":1})"},
          // arrays and nesting
          Case{R"({"items":{"type":"string"}})", R"(["a",1])", "$[1]",
               "type mismatch: expected `string`, got 1"},
          Case{R"({"items":[{"type":"string"}]})", R"([1])"},
          Case{R"({"properties":{"list":{"items":{"properties":{"name":{"type":"string"}}}}}})",
               R"({"list":[{"name":"a"},{"name":"b"},{"name":null}]})", "$.list[2].name",
               "type mismatch: expected `string`, got null"},
          // several keywords in one schema, among others: each is read, in the same order
          Case{R"({"enum":["a"],"maxLength":0,"title":"t","type":"string"})", "1", "$",
               "type mismatch: expected `string`, got 1"},
          Case{R"({"description":"d","enum":["a","bb"],"maxLength":1,"type":"string"})", R"("bb")",
               "$", "string len > maxLength=1"},
          Case{R"({"enum":[5,20],"maximum":0,"minimum":10})", "5", "$", "5 < minimum=10"},
          Case{R"({"$comment":"x","maximum":0,"minimum":10})", "20", "$", "20 > maximum=0"},
          Case{R"({"maxLength":3,"minLength":2,"zzz":1})", R"("abcd")", "$",
               "string len > maxLength=3"},
          Case{R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object","x":1})",
               R"({"a":1})", "$.a", "type mismatch: expected `string`, got 1"},
          Case{R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object","x":1})",
               "{}", "$", "missing required field `a`"},
          Case{R"({"items":{"minimum":1},"type":"array","uniqueItems":true})", "[3,0]", "$[1]",
               "0 < minimum=1"},
          // names near the keywords are not keywords
          Case{R"({"Type":"string","min":3,"minimumx":3,"types":"string","enum ":[]})", "1"},
          // keywords outside the subset
          Case{
              R"({"additionalProperties":false,"pattern":"^x$","format":"email","minItems":3,"oneOf":[]})",
              R"({"q":"y"})"},
      }) {
    // "$" is the root of the reported path. Members add `.name` and array elements a zero-based
    // `[i]`, so the third entry of `list` gives `$.list[2].name`.
    auto v = validate_against_schema(parse(c.schema), parse(c.value), "$");
    if (c.path.empty()) {
      // The streamed text is evaluated only when the expectation fails, and then `v` holds a
      // failure, so reading it there is valid.
      EXPECT_FALSE(v) << c.schema << " / " << c.value << ": " << v->display();
    } else {
      // Must be an ASSERT, because the next lines dereference `v`. It also ends the whole test, so
      // later rows do not run after such a failure.
      ASSERT_TRUE(v) << c.schema << " / " << c.value;
      EXPECT_EQ(v->path, c.path) << c.schema << " / " << c.value;
      EXPECT_EQ(v->message, c.message) << c.schema << " / " << c.value;
    }
  }
}

// display() wraps path and message in one sentence, and input_schema_invalid_text puts its own
// prefix before that sentence. Both are compared in full, so a change of wording has to be made
// here too.
TEST(SchemaValidation, FailureText) {
  auto v = validate_against_schema(parse(R"({"properties":{"name":{"type":"string"}}})"),
                                   parse(R"({"name":42})"), "$");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->display(), "schema invalid at `$.name`: type mismatch: expected `string`, got 42");
  EXPECT_EQ(input_schema_invalid_text(*v),
            "input schema invalid: schema invalid at `$.name`: type mismatch: expected `string`, "
            "got 42");
}

}  // namespace
}  // namespace zelk::protocol
