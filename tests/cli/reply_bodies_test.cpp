// The round-table reply and the inbox list, as their clients read them.
#include <gtest/gtest.h>

#include "cli/auto_reply_http.h"
#include "cli/cmds/roundtable.h"
#include "codec/codec.h"

namespace zelk::cli {
namespace {

TEST(RoundtableReply, RepliesAndRounds) {
  auto reply = cmds::roundtable::read_invoke_reply(R"({"rounds":2,"replies":[
    {"peerId":"P","capId":"a","round":1,"text":"hi","latencyMs":30,"error":null},
    {"peerId":"Q","capId":"b","round":4294967295,"text":"","latencyMs":0,"error":"timeout"}]})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->rounds, 2u);
  EXPECT_FALSE(reply->replies[0].error);
  EXPECT_EQ(reply->replies[1].round, 4294967295u);
  EXPECT_EQ(reply->replies[1].error, "timeout");

  struct Case {
    const char* body;
    const char* error;
  };
  for (Case c : {
           Case{R"({"replies":[]})", "missing field `rounds` at line 1 column 14"},
           Case{R"({"rounds":1,"replies":[{"peerId":"P","capId":"a","round":4294967296,"text":"",)"
                R"("latencyMs":1}]})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
           Case{R"({"rounds":1,"replies":[{"peerId":"P","capId":"a","round":1,"text":""}]})",
                "missing field `latencyMs` at line 1 column 69"},
           Case{R"({"rounds":1,"replies":[["P","a",1,"t"]]})",
                "invalid length 4, expected struct Reply with 6 elements at line 1 column 38"},
       }) {
    auto r = cmds::roundtable::read_invoke_reply(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  // The error member has a default, so the array form may end before it.
  EXPECT_TRUE(cmds::roundtable::read_invoke_reply(R"({"rounds":1,"replies":[["P","a",1,"t",5]]})"));
}

TEST(InboxList, RequestsOrNothing) {
  auto items = auto_reply_http::read_inbox_reply(R"({"requests":[
    {"id":"r1","message":"hello","receivedAt":-17,"capability":"inbox","from":"P"}]})");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].received_at, -17);
  EXPECT_EQ(items[0].message, "hello");

  for (const char* nothing : {
           "{}",
           R"({"requests":null})",
           R"({"requests":[{"id":"r1","message":"m","receivedAt":1.5}]})",
           R"({"requests":[{"id":"r1","message":"m"}]})",
           "not json",
       }) {
    EXPECT_TRUE(auto_reply_http::read_inbox_reply(nothing).empty()) << nothing;
  }
  auto strict = codec::from_json<auto_reply_http::InboxListResp>(
      R"({"requests":[{"id":"r1","message":"m","receivedAt":1.5}]})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 54");
}

}  // namespace
}  // namespace zelk::cli
