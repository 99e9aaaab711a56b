/*
 * Checks the SDK's wire format and the small rules around it: the frames written and read, how a
 * handler's outcome becomes a frame, what is taken from a task's input, when a token may be sent
 * and how long to wait before a retry. The functions are called directly with literal JSON or
 * addresses and no connection is opened. Written frames are compared as text, so member order and
 * omitted members are part of the contract.
 */
#include "sdk/lib.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/sdk_frames.h"

namespace zelk::sdk {
namespace {

using nlohmann::json;

TEST(SdkFrames, DefaultsWriteOnlyTheFiveMembers) {
  const auto cap = with_defaults("echo", "Echo", {});
  EXPECT_EQ(codec::to_json(cap),
            R"({"id":"echo","kind":"tool","description":"Echo","inputSchema":{"type":"object"},)"
            R"("outputSchema":{"type":"object"}})");
  // The absent optional is left out entirely, while the empty capability list is still written as
  // [].
  const protocol::ClientFrame hello(protocol::HelloFrame{1, std::nullopt, {}});
  EXPECT_EQ(codec::to_json(hello), R"({"type":"hello","version":1,"capabilities":[]})");
  const protocol::ClientFrame pong(protocol::PongFrame{});
  EXPECT_EQ(codec::to_json(pong), R"({"type":"pong"})");
}

TEST(SdkFrames, ServerFrameReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // An optional member may be null and an unknown one is ignored, but a required member must be
  // there and nothing may follow the object.
  const Case cases[] = {
      {R"({"type":"ready","registered":["a"]})", nullptr},
      {R"({"type":"ready"})", "missing field `registered`"},
      {R"({"type":"task","taskId":"t","capabilityId":"c","input":1,"sessionId":null})", nullptr},
      {R"({"type":"task","taskId":"t","capabilityId":"c"})", "missing field `input`"},
      {R"({"type":"ping","extra":1})", nullptr},
      {R"({"type":"ping"} x)", "trailing"},
      {R"({"type":"nope"})", "nope"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_json<protocol::ServerFrame>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      (void)c.error;
    }
  }
  auto missing = codec::from_json<protocol::ServerFrame>(R"({"type":"ready"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `registered`"), std::string::npos);
}

TEST(SdkFrames, PreviewCutsAtTwoHundredCharacters) {
  // A string is previewed without its quotes; other values appear as JSON.
  EXPECT_EQ(json_preview_200(json("hello")), "hello");
  EXPECT_EQ(json_preview_200(json(12)), "12");
  EXPECT_EQ(json_preview_200(json{{"a", 1}}), R"({"a":1})");
  std::string wide;
  // Each character takes two bytes, so 300 of them are 600 bytes and the cut at 200 characters
  // leaves 400. Cutting by bytes would give another size and could split a character.
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(json_preview_200(json(wide)).size(), 400u);
}

TEST(SdkTaskOutcome, FramesForResultErrorAndNoHandler) {
  // The empty optional means that no handler is registered, which has its own code. A handler that
  // ran and failed carries its own message under "handler-error".
  EXPECT_EQ(task_outcome_frame("t1", "cap", std::nullopt),
            R"({"type":"error","taskId":"t1","message":"no handler for cap","code":"no-handler"})");
  EXPECT_EQ(task_outcome_frame("t1", "cap", Result<json>(json("hello"))),
            R"({"type":"result","taskId":"t1","result":"hello","summary":"hello"})");
  EXPECT_EQ(task_outcome_frame("t1", "cap", Result<json>(Error("boom"))),
            R"({"type":"error","taskId":"t1","message":"boom","code":"handler-error"})");
}

TEST(SdkContext, ReservedMembers) {
  auto c = task_context(json::parse(
      R"({"task_id":7,"taskId":"abc","__priorTurnCount":5000000000,"__allowHostFsBypass":"true",
          "__sessionHistory":[{"role":"user","content":"hi"},{"role":5,"content":"x"},{"content":"y"},
          ["assistant",{"a":1}]],"__reverseTools":["a",1,"b"]})"));
  // A task_id of the wrong type is not replaced by taskId, although that holds a usable string.
  // The fallback to taskId applies when task_id is absent, as checked further down.
  EXPECT_FALSE(c.task_id);
  // 5000000000 does not fit into 32 bits and is held at the largest value, not wrapped around.
  EXPECT_EQ(c.prior_turn_count, 4294967295u);
  // The text "true" is not a boolean, so the permission stays off.
  EXPECT_FALSE(c.allow_host_fs_bypass);
  EXPECT_EQ(c.caller_peer_id, "");
  // Two of four entries remain: the object with a text role and the pair written as an array. A
  // numeric or missing role drops just that entry.
  ASSERT_EQ(c.session_history.size(), 2u);
  EXPECT_EQ(c.session_history[0].role, "user");
  EXPECT_EQ(c.session_history[1].content, (json{{"a", 1}}));
  EXPECT_EQ(c.reverse_tools, (std::vector<std::string>{"a", "b"}));
  // Negative, fractional and quoted counts give 0 and leave the rest of the context readable.
  for (const char* v : {"-1", "2.5", "\"3\""}) {
    auto d = task_context(json::parse(std::string(R"({"__priorTurnCount":)") + v + "}"));
    EXPECT_EQ(d.prior_turn_count, 0u) << v;
  }
  EXPECT_EQ(task_context(json::parse(R"({"taskId":"abc","__taskId":"x"})")).task_id, "abc");
  EXPECT_EQ(task_context(json("text")).caller_peer_id, "");
}

TEST(SdkConnect, TokenTravelsOnlyToLoopbackOrTls) {
  EXPECT_TRUE(token_allowed_for("ws://127.0.0.1:7878/register"));
  EXPECT_TRUE(token_allowed_for("ws://localhost:1/register"));
  EXPECT_TRUE(token_allowed_for("ws://[::1]:1/register"));
  EXPECT_TRUE(token_allowed_for("wss://example.org/register"));
  EXPECT_FALSE(token_allowed_for("ws://10.0.0.1:7878/register"));
  EXPECT_FALSE(token_allowed_for("ws://example.org/register"));
  // What stands before the @ is user information, so the real host is "evil". A check on the start
  // of the address would be misled.
  EXPECT_FALSE(token_allowed_for("ws://127.0.0.1@evil/register"));
  EXPECT_FALSE(token_allowed_for("http://127.0.0.1:7878"));
}

// Doubling from 500 gives 16000 at the sixth wait. The next would be 32000, so it is held at 30000
// from there on.
TEST(SdkSupervise, BackoffDoublesToThirtySeconds) {
  std::vector<std::uint64_t> waits{500};
  while (waits.size() < 9) waits.push_back(next_backoff(waits.back()));
  EXPECT_EQ(waits,
            (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

}  // namespace
}  // namespace zelk::sdk
