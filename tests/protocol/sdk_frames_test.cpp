/*
 * Fixes the JSON text of the frames exchanged by client and server, in both directions. Writing
 * goes through the frame variants, which put the type tag first and then the members in a fixed
 * order. Reading finds the tag, picks the frame by it and then reads its members, so the two
 * stages fail with different messages. ClientFrame and ServerFrame have separate sets of tags, and
 * `stream` and `error` occur in both. The last test covers the short text made from a result.
 */
#include "protocol/sdk_frames.h"

#include <cmath>

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::protocol {
namespace {

TEST(SdkFrames, Writing) {
  // Empty lists are written out, while unset optional members are left off, as the task frame
  // below shows without its session and deadline.
  EXPECT_EQ(codec::to_json(ServerFrame{ReadyFrame{}}),
            R"({"type":"ready","registered":[],"rejected":[]})");
  EXPECT_EQ(codec::to_json(ServerFrame{TaskFrame{"u", "echo", nlohmann::json{{"x", 1}}}}),
            R"({"type":"task","taskId":"u","capabilityId":"echo","input":{"x":1}})");
  EXPECT_EQ(codec::to_json(ClientFrame{StreamUpdate{"t", 0.5f}}),
            R"({"type":"stream","taskId":"t","percent":0.5})");
  // JSON has no NaN, so a set percent that is NaN is written as null. Null reads back as unset, so
  // the frame returns without its percent and not as it was.
  StreamUpdate nan{"t", std::nanf("")};
  std::string nan_text = codec::to_json(ClientFrame{nan});
  EXPECT_EQ(nan_text, R"({"type":"stream","taskId":"t","percent":null})");
  EXPECT_EQ(*codec::from_json<ClientFrame>(nan_text), ClientFrame(StreamUpdate{"t"}));
  EXPECT_EQ(codec::to_json(ClientFrame{PongFrame{}}), R"({"type":"pong"})");
  EXPECT_EQ(
      codec::to_json(
          ClientFrame{HelloFrame{1, std::nullopt, {PublisherCapability{"a", "tool", "d"}}}}),
      R"({"type":"hello","version":1,"capabilities":[{"id":"a","kind":"tool","description":"d"}]})");
}

TEST(SdkFrames, Reading) {
  // The tag may come after other members, and the unknown member `extra` is skipped.
  auto hello = codec::from_json<ClientFrame>(
      R"({"capabilities":[],"version":1,"type":"hello","extra":true})");
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, ClientFrame(HelloFrame{1, std::nullopt, {}}));
  // `rejected` may be missing and reads as an empty list. `registered` may not, as a later check
  // in this test shows.
  auto ready = codec::from_json<ServerFrame>(R"({"type":"ready","registered":["a"]})");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(std::get<ReadyFrame>(*ready).rejected.empty());
  // Whitespace after the value is accepted, line ends included; any other trailing character is an
  // error.
  EXPECT_TRUE(codec::from_json<ClientFrame>("{\"type\":\"pong\"}\r\n "));
  // A frame may also be an array: the tag, then the members in declared order without names. The
  // session and deadline at the end are optional and can be left off.
  auto array = codec::from_json<ServerFrame>(R"(["task","u","echo",{}])");
  ASSERT_TRUE(array) << array.error().message();

  struct Case {
    std::string json, error;
  };
  // Failures met while looking for the tag carry a position, and so does trailing text:
  // {"type":"pong"} has 15 characters, so the x stands in column 16. Failures among the members,
  // found once the tag is known, have none.
  for (const Case& c : {
           Case{R"({"type":"hello","version":1})", "missing field `capabilities`"},
           Case{R"({"type":"hello","version":1,"version":1,"capabilities":[]})",
                "duplicate field `version`"},
           Case{"{\"type\":\"pong\"}x", "trailing characters at line 1 column 16"},
           Case{"[]", "missing field `type` at line 1 column 2"},
           Case{R"({"type":"bye"})",
                "unknown variant `bye`, expected one of `hello`, `register`, `unregister`, "
                "`result`, `error`, `stream`, `pong` at line 1 column 13"},
           // The position of the first member that may not be left off (ownerToken may).
           Case{R"(["hello",1])",
                "invalid length 2, expected struct variant ClientFrame::Hello with 3 elements"},
           Case{R"({"type":"result","taskId":"t"})", "missing field `result`"},
       }) {
    auto r = codec::from_json<ClientFrame>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  auto no_registered = codec::from_json<ServerFrame>(R"({"type":"ready","rejected":[]})");
  EXPECT_EQ(no_registered.error().message(), "missing field `registered`");
  // The length counts without the tag: `u` and `echo` fill places 0 and 1, and the required input
  // is missing at place 2. The 5 includes the two optional members.
  auto short_task = codec::from_json<ServerFrame>(R"(["task","u","echo"])");
  EXPECT_EQ(short_task.error().message(),
            "invalid length 2, expected struct variant ServerFrame::Task with 5 elements");
}

TEST(SdkFrames, MemberWriters) {
  // The version defaults to 1, so a default hello is already a complete frame.
  EXPECT_EQ(codec::to_json(ClientFrame{HelloFrame{}}),
            R"({"type":"hello","version":1,"capabilities":[]})");
  EXPECT_EQ(codec::to_json(ClientFrame{RegisterFrame{}}),
            R"({"type":"register","capabilities":[]})");
  // The largest 32-bit unsigned version must be written in digits, without turning negative or
  // into a float.
  EXPECT_EQ(codec::to_json(ClientFrame{HelloFrame{4294967295u, "tok", {}}}),
            R"({"type":"hello","version":4294967295,"ownerToken":"tok","capabilities":[]})");
  // A null result is a value and is written, unlike an unset optional member.
  EXPECT_EQ(codec::to_json(ClientFrame{ResultFrame{"t", nullptr}}),
            R"({"type":"result","taskId":"t","result":null})");
  EXPECT_EQ(codec::to_json(ClientFrame{TaskErrorFrame{"t", "boom", "no-handler"}}),
            R"({"type":"error","taskId":"t","message":"boom","code":"no-handler"})");
  // The percent is written as the shortest text for a float; widened to a double, 0.7f would show
  // as 0.699999988.
  EXPECT_EQ(codec::to_json(ServerFrame{StreamUpdate{"t", 0.7f, "m", nlohmann::json{{"k", 1}}}}),
            R"({"type":"stream","taskId":"t","percent":0.7,"message":"m","delta":{"k":1}})");
  EXPECT_EQ(codec::to_json(ServerFrame{StreamUpdate{"t"}}), R"({"type":"stream","taskId":"t"})");
  // The deadline spans the full unsigned 64-bit range, and its largest value must keep every
  // digit.
  EXPECT_EQ(
      codec::to_json(ServerFrame{TaskFrame{"u", "c", 1, "s", 18446744073709551615ull}}),
      R"({"type":"task","taskId":"u","capabilityId":"c","input":1,"sessionId":"s","deadlineMs":18446744073709551615})");
  EXPECT_EQ(
      codec::to_json(ServerFrame{ReadyFrame{{"a"}, {{"b", "unknown kind: service"}}}}),
      R"({"type":"ready","registered":["a"],"rejected":[{"id":"b","reason":"unknown kind: service"}]})");
  // This shares the tag `error` with the client's TaskErrorFrame but has no taskId. The direction
  // decides which of the two is meant.
  EXPECT_EQ(codec::to_json(ServerFrame{RefusalFrame{"first frame must be 'hello'"}}),
            R"({"type":"error","message":"first frame must be 'hello'"})");
  EXPECT_EQ(codec::to_json(ServerFrame{PingFrame{}}), R"({"type":"ping"})");
}

TEST(SdkFrames, Tags) {
  // The tag is found in first place, behind an unknown member, and as the only element of an
  // array.
  for (const char* text : {R"({"type":"ping"})", R"({"x":1,"type":"ping"})", R"(["ping"])"}) {
    auto r = codec::from_json<ServerFrame>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, ServerFrame(PingFrame{}));
  }
  auto last = codec::from_json<ServerFrame>(R"({"registered":[],"type":"ready"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, ServerFrame(ReadyFrame{}));
  // Tags are case-sensitive. The column is that of the closing quote: {"type": takes 8 characters
  // and "Ready" the next 7, which gives 15.
  EXPECT_EQ(codec::from_json<ServerFrame>(R"({"type":"Ready"})").error().message(),
            "unknown variant `Ready`, expected one of `ready`, `task`, `stream`, `ping`, `error` "
            "at line 1 column 15");
  EXPECT_EQ(codec::from_json<ClientFrame>(R"({"type":"PING"})").error().message(),
            "unknown variant `PING`, expected one of `hello`, `register`, `unregister`, "
            "`result`, `error`, `stream`, `pong` at line 1 column 14");
  EXPECT_EQ(codec::from_json<ServerFrame>(R"({"type":1})").error().message(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(codec::from_json<ServerFrame>(R"("ping")").error().message(),
            "invalid type: string \"ping\", expected internally tagged enum ServerFrame at line "
            "1 column 6");
  EXPECT_EQ(codec::from_json<ClientFrame>(R"({"taskId":"t"})").error().message(),
            "missing field `type` at line 1 column 14");
}

TEST(SdkFrames, ResultSummary) {
  // A string is its own summary, without quotes; other values are summarised by their compact
  // JSON.
  EXPECT_EQ(result_summary("abc"), "abc");
  EXPECT_EQ(result_summary(nlohmann::json{{"a", 1}}), R"({"a":1})");
  std::string long_text(300, 'x');
  // The JSON text would be 304 characters long with its brackets and quotes, and is cut to 200.
  EXPECT_EQ(result_summary(nlohmann::json::array({long_text})).size(), 200u);
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "é";
  // The cut counts characters, not bytes, so a multi-byte character is not split.
  EXPECT_EQ(result_summary(accented).size(), 400u);  // 200 characters of two bytes
}

}  // namespace
}  // namespace zelk::protocol
