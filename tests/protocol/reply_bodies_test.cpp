// Bodies read from other programs: chat-completion replies and JSON-RPC error objects.

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/chat_completion.h"
#include "protocol/json_rpc.h"

namespace zelk::protocol {
namespace {

TEST(ChatCompletion, FirstChoiceContent) {
  struct Case {
    const char* reply;
    const char* content;  // nullptr: no content
  };
  // The first choice alone decides: when its content is null, the "two" in the second choice is
  // not used instead. Absent content and an empty choices list parse as well, and fail later in
  // first_choice_content.
  for (const Case& c : {
           Case{R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"one",)"
                R"("tool_calls":[]},"finish_reason":"stop"},{"message":{"content":"two"}}],)"
                R"("usage":{"total_tokens":3}})",
                "one"},
           Case{R"({"choices":[{"message":{"content":null}},{"message":{"content":"two"}}]})",
                nullptr},
           Case{R"({"choices":[{"message":{}}]})", nullptr},
           Case{R"({"choices":[]})", nullptr},
       }) {
    auto reply = codec::from_json<ChatResp>(c.reply);
    // Parsing must succeed even for replies without content, which keeps a malformed body apart
    // from a well-formed one that says nothing.
    ASSERT_TRUE(reply) << c.reply << ": " << reply.error().message();
    auto content = first_choice_content(*reply);
    if (c.content) {
      ASSERT_TRUE(content) << c.reply;
      EXPECT_EQ(*content, c.content);
    } else {
      ASSERT_FALSE(content) << c.reply;
      EXPECT_EQ(content.error().message(), "Brindlex returned no content");
    }
  }
  struct Failure {
    const char* reply;
    const char* error;
  };
  // Columns depend on the kind of failure. A missing member is reported at the closing brace of
  // its own object, so message gives 23, inside the array. A wrong scalar is reported at its last
  // character (null ends at 15), but a wrong sequence just before its opening bracket, at 34.
  for (const Failure& f : {
           Failure{R"({"object":"chat.completion"})",
                   "missing field `choices` at line 1 column 28"},
           Failure{R"({"choices":[{"index":0}]})", "missing field `message` at line 1 column 23"},
           Failure{R"({"choices":[{"message":{"content":["a"]}}]})",
                   "invalid type: sequence, expected a string at line 1 column 34"},
           Failure{R"({"choices":null})",
                   "invalid type: null, expected a sequence at line 1 column 15"},
       }) {
    auto r = codec::from_json<ChatResp>(f.reply);
    ASSERT_FALSE(r) << f.reply;
    EXPECT_EQ(r.error().message(), f.error) << f.reply;
  }
}

TEST(JsonRpc, ErrorObjects) {
  // Members may come in any order, and data is skipped whatever it holds.
  auto negative = codec::from_json<JsonRpcError>(R"({"data":{"x":1},"message":"m","code":-32700})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->code, -32700);
  EXPECT_EQ(negative->message, "m");
  struct Failure {
    const char* text;
    const char* error;
  };
  // The code must be an integer that fits i64: 1.5 is refused rather than rounded, a quoted 1 is
  // not converted, and 9223372036854775808 is one above the largest i64.
  for (const Failure& f : {
           Failure{R"({"message":"m"})", "missing field `code` at line 1 column 15"},
           Failure{R"({"code":1.5,"message":"m"})",
                   "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
           Failure{R"({"code":9223372036854775808,"message":"m"})",
                   "invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
                   "27"},
           Failure{R"({"code":"1","message":"m"})",
                   "invalid type: string \"1\", expected i64 at line 1 column 11"},
       }) {
    auto r = codec::from_json<JsonRpcError>(f.text);
    ASSERT_FALSE(r) << f.text;
    EXPECT_EQ(r.error().message(), f.error) << f.text;
  }
}

}  // namespace
}  // namespace zelk::protocol
