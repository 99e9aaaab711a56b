/*
 * Checks how stream headers are written to and read from CBOR, and how stream frames are read from
 * JSON. The header tests feed decode_stream_open with bytes from to_cbor, with hand-written bytes,
 * or with CborBuilder output for layouts such as arrays and maps of indefinite length. The frame
 * tests go through the frame helper, which parses the text to a JSON value before decoding it, so
 * the expected messages carry no line or column. Failure tables compare whole message texts, so a
 * change of wording in the codec breaks them.
 */
#include "protocol/stream.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;

TEST(StreamOpen, HeaderBytes) {
  // a1 is a map of one pair, 68 a text of 8 bytes (streamId) and 62 a text of 2 bytes (s1).
  EXPECT_EQ(hex(codec::to_cbor(StreamOpen{"s1"})), "a16873747265616d4964627331");
  auto back = decode_stream_open(codec::to_cbor(StreamOpen{"s1"}));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->stream_id, "s1");
}

TEST(StreamOpen, HeaderReading) {
  auto header = codec::to_cbor(StreamOpen{"s1"});
  // The header itself stays valid; the one byte left over after it is what makes the read fail.
  auto trailing = header;
  trailing.push_back(0x00);
  EXPECT_FALSE(decode_stream_open(trailing));
  CborBuilder extra;
  extra.map(2).kv("streamId", "s1").kv("other", "x");
  EXPECT_EQ(decode_stream_open(extra.bytes)->stream_id, "s1");
  CborBuilder indefinite;
  // bf opens a map without a stated length and ff ends it, so the reader cannot depend on a pair
  // count.
  indefinite.raw({0xbf}).kv("streamId", "s1").raw({0xff});
  EXPECT_EQ(decode_stream_open(indefinite.bytes)->stream_id, "s1");
  CborBuilder arr;
  // In array form the fields go by position and the names are left out.
  arr.array(1).text("s1");
  EXPECT_EQ(decode_stream_open(arr.bytes)->stream_id, "s1");
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  for (const Case& c : {
           Case{{0x80}, "invalid length 0, expected struct StreamOpen with 1 element"},
           Case{CborBuilder{}.array(2).text("a").text("b").bytes,
                "invalid length 2, expected 1 element in sequence"},
           Case{{0xa0}, "missing field `streamId`"},
           Case{CborBuilder{}.map(2).kv("streamId", "a").kv("streamId", "b").bytes,
                "duplicate field `streamId`"},
       }) {
    auto r = decode_stream_open(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto empty = decode_stream_open({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), Errc::unexpected_eof);
  // Deeper than the nesting limit.
  std::vector<std::uint8_t> deep(200, 0x81);
  // Gives the innermost of the 200 one-element arrays its element, so the bytes form a complete
  // item and the failure is not one of truncated input.
  deep.push_back(0x00);
  EXPECT_FALSE(decode_stream_open(deep));
}

// Returns the error of the second step alone. The parse is unwrapped with value(), so a case must
// be valid JSON even when it is meant to fail.
Result<StreamFrame> frame(std::string_view json) {
  return codec::from_value<StreamFrame>(codec::from_json<nlohmann::json>(json).value());
}

TEST(StreamFrame, ReadsEveryVariant) {
  EXPECT_EQ(*frame(R"({"type":"chunk","text":"hi"})"), StreamFrame(StreamChunk{"hi"}));
  EXPECT_EQ(*frame(R"(["chunk","hi"])"), StreamFrame(StreamChunk{"hi"}));
  EXPECT_EQ(*frame(R"({"type":"task-progress","task_id":"t","percent":50})"),
            StreamFrame(TaskProgress{"t", 50.0f}));
  // The tag is the first element and the fields follow in order; the optional ones at the end may
  // be left out.
  EXPECT_EQ(*frame(R"(["task-progress","t"])"), StreamFrame(TaskProgress{"t"}));
  EXPECT_EQ(*frame(R"({"type":"task-progress","task_id":"t","delta":null})"),
            StreamFrame(TaskProgress{"t"}));
  // A null input counts as present and is kept as a JSON null. Leaving the member out is an error,
  // as ReadingFailures checks.
  EXPECT_EQ(
      *frame(R"({"type":"reverse-tool-call","task_id":"t","id":"1","tool":"read","input":null})"),
      StreamFrame(ReverseToolCall{"t", "1", "read", nullptr}));
  // An error code may be a plain word or a map with that word as its single key and null as its
  // value; both give the same frame.
  ReverseToolResult io{"t", "1"};
  io.error_code = ReverseToolErrorCode::io_error;
  EXPECT_EQ(
      *frame(R"({"type":"reverse-tool-result","task_id":"t","id":"1","errorCode":"io-error"})"),
      StreamFrame(io));
  EXPECT_EQ(
      *frame(
          R"({"type":"reverse-tool-result","task_id":"t","id":"1","errorCode":{"io-error":null}})"),
      StreamFrame(io));
  // The number is the zero-based position of io-error in the list of expected words that
  // ReadingFailures spells out.
  EXPECT_EQ(static_cast<int>(ReverseToolErrorCode::io_error), 6);
  EXPECT_EQ(reverse_tool_error_text(ReverseToolErrorCode::command_output_truncated),
            "command-output-truncated");
}

TEST(StreamFrame, ReadingFailures) {
  struct Case {
    std::string json, error;
  };
  // Lengths in these messages leave out the tag: ["task-progress"] has length 0 and
  // ["chunk","hi",3] has length 2. Member names are matched exactly, so taskId does not stand in
  // for task_id.
  for (
      const Case& c : {
          Case{R"({"type":"chunk"})", "missing field `text`"},
          Case{R"({"type":"task-progress","taskId":"t"})", "missing field `task_id`"},
          Case{R"({"type":"reverse-tool-call","task_id":"t","id":"1","tool":"x"})",
               "missing field `input`"},
          Case{R"({"type":"reverse-tool-result","task_id":"t","id":"1","errorCode":"IO-ERROR"})",
               "unknown variant `IO-ERROR`, expected one of `permission-token-missing`, "
               "`permission-token-mismatch`, `tool-not-allowed`, `tool-denied-by-policy`, "
               "`tool-unsupported`, `input-invalid`, `io-error`, `command-spawn-failed`, "
               "`command-timeout`, `command-failed`, `command-output-truncated`, `unknown`"},
          Case{
              R"({"type":"reverse-tool-result","task_id":"t","id":"1","errorCode":{"io-error":null,"unknown":null}})",
              "invalid value: map, expected map with a single key"},
          Case{R"({"type":"reverse-tool-result","task_id":"t","id":"1","errorCode":5})",
               "invalid type: integer `5`, expected string or map"},
          Case{R"(["task-progress"])",
               "invalid length 0, expected struct variant StreamFrame::TaskProgress with 4 "
               "elements"},
          Case{R"(["reverse-tool-call","t","1","read"])",
               "invalid length 3, expected struct variant StreamFrame::ReverseToolCall with 5 "
               "elements"},
          Case{R"(["chunk","hi",3])", "invalid length 2, expected 1 element in sequence"},
          Case{R"({"text":"hi"})", "missing field `type`"},
          Case{R"({"type":"delta"})",
               "unknown variant `delta`, expected one of `chunk`, `task-progress`, "
               "`reverse-tool-call`, `reverse-tool-result`"},
          Case{R"({"type":1,"text":"hi"})",
               "invalid type: integer `1`, expected variant identifier"},
          Case{R"("chunk")",
               "invalid type: string \"chunk\", expected internally tagged enum StreamFrame"},
          Case{R"({"type":"chunk","text":7})", "invalid type: integer `7`, expected a string"},
      }) {
    auto r = frame(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zelk::protocol
