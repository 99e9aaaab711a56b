/*
 * Pins the CBOR wire form of AgentResponse and the debug text built from it. Answers are encoded
 * and checked byte by byte or by map size, passed through encoder and decoder, or decoded from
 * hand-built input with unusual order, keys or types. The debug rendering matters twice:
 * unexpected_response puts it into an error message, and the round-trip test compares answers
 * through it. Refused input is matched by its exact message.
 */
#include "protocol/agent_response.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

Result<AgentResponse> decode_response(const std::vector<std::uint8_t>& b) {
  return codec::from_cbor<AgentResponse>(b);
}

TEST(AgentResponse, FixedLayouts) {
  auto accepted = codec::to_cbor(AgentResponse{TaskAccepted{"ab"}});
  // 1 for the map head, 5 for "type", 14 for the 13-character tag, 7 for "taskId" and 3 for "ab"
  // make 30.
  EXPECT_EQ(accepted.size(), 30u);
  EXPECT_EQ(hex(accepted), "a2" + text_hex("type") + text_hex("task-accepted") +
                               text_hex("taskId") + text_hex("ab"));
  // The first byte is a0 plus the number of pairs, which tells whether optional members were
  // written: a3 is type, taskId and error, with no error_code.
  EXPECT_EQ(codec::to_cbor(AgentResponse{TaskFailed{"t", "boom"}})[0], 0xa3);
  // a4 is type, taskId, result and summary; the unset session id and the empty attachment list are
  // left out.
  EXPECT_EQ(codec::to_cbor(AgentResponse{TaskCompleted{"t", 1, "s"}})[0], 0xa4);

  VectorResponse v{0.5f, "m", {}, false};
  EXPECT_NE(hex(codec::to_cbor(AgentResponse{v})).find(text_hex("similarity") + "fa3f000000"),
            std::string::npos);
  // Five pairs: the empty capability list is still written, unlike an empty attachment list, and
  // so is accepted when false.
  EXPECT_EQ(codec::to_cbor(AgentResponse{v})[0], 0xa5);
  // A present but empty list differs from an absent one: it adds a sixth pair with the value 80.
  v.capability_similarities = std::vector<CapSimilarity>{};
  auto with_empty = codec::to_cbor(AgentResponse{v});
  EXPECT_EQ(with_empty[0], 0xa6);
  EXPECT_NE(hex(with_empty).find(text_hex("capabilitySimilarities") + "80"), std::string::npos);
  // A null result is still written, as the empty array.
  auto null_result = codec::to_cbor(AgentResponse{TaskCompleted{"t", nullptr, ""}});
  EXPECT_NE(hex(null_result).find(text_hex("result") + "80"), std::string::npos);
}

TEST(AgentResponse, EveryVariantRoundTrips) {
  CapabilityDescriptor d{"echo", "Echo", "d", nlohmann::json::object(), nlohmann::json::object()};
  // The first entry must stay a VectorResponse, since the check after the loop reads all[0] as
  // one. The results and the snapshot hold no JSON null, which would come back as an empty array
  // and spoil the comparison.
  std::vector<AgentResponse> all = {
      VectorResponse{0.75f,
                     "m",
                     {"a", "b"},
                     false,
                     protocol_version_mismatch_reason("1.0.0"),
                     std::vector<CapSimilarity>{{"a", 0.5f}},
                     "1.0.0"},
      CapabilityManifest{{d, d}},
      CapabilityManifest{},
      TaskCompleted{"t",
                    nlohmann::json{{"ok", true}},
                    "done",
                    "s1",
                    {ReferenceAttachment{"big", "application/pdf", "f", 100, "peer", "tok"}}},
      TaskFailed{"t", "no", FailureKind::from_text("made_up_code")},
      TaskFailed{"", "rate limited"},
      TaskAccepted{"t"},
      TaskSnapshotResp{"t", nlohmann::json{{"id", "t"}, {"status", {{"state", "running"}}}}},
      TaskCancelledResp{"t", true},
      TaskNotFound{"t"},
  };
  for (const AgentResponse& r : all) {
    auto back = decode_response(codec::to_cbor(r));
    ASSERT_TRUE(back) << back.error().message();
    // Compares renderings rather than values, so a mismatch prints with member names. An unknown
    // failure code such as made_up_code has to keep its text to pass.
    EXPECT_EQ(codec::to_debug(*back), codec::to_debug(r));
  }
  // The helper puts the version it is given into the reason text.
  EXPECT_EQ(std::get<VectorResponse>(all[0]).rejected_reason,
            "protocol-version-mismatch (need 1.0.0)");
}

TEST(AgentResponse, DebugRenderingForUnexpectedAnswers) {
  // Member names are rendered in snake case, task_id here, although the wire uses taskId.
  EXPECT_EQ(unexpected_response(TaskAccepted{"ab"}).message(),
            "unexpected response: TaskAccepted { task_id: \"ab\" }");
  // A failure code that is not recognised is rendered as Unknown with its text, inside Some
  // because the member is optional.
  EXPECT_EQ(codec::to_debug(AgentResponse{TaskFailed{"t", "e", FailureKind::from_text("x")}}),
            "TaskFailed { task_id: \"t\", error: \"e\", error_code: Some(Unknown(\"x\")) }");
  // A whole float keeps its decimal, 1.0, and an absent optional member is shown as None instead
  // of being skipped.
  EXPECT_EQ(codec::to_debug(AgentResponse{VectorResponse{
                0.5f, "m", {"a"}, true, std::nullopt, std::vector<CapSimilarity>{{"a", 1.0f}}}}),
            "VectorResponse { similarity: 0.5, model_version: \"m\", capability_ids: [\"a\"], "
            "accepted: true, rejected_reason: None, capability_similarities: Some([CapSimilarity "
            "{ id: \"a\", similarity: 1.0 }]), protocol_version: None }");
  // A null result is shown as Null, and an attachment goes by its variant name, Stream, not by the
  // name of its C++ type.
  EXPECT_EQ(codec::to_debug(AgentResponse{
                TaskCompleted{"t", nullptr, "", std::nullopt, {StreamAttachment{"n", "s", "m"}}}}),
            "TaskCompleted { task_id: \"t\", result: Null, summary: \"\", session_id: None, "
            "attachments: [Stream { name: \"n\", stream_id: \"s\", mime_type: \"m\", peer_id: "
            "None }] }");
}

TEST(AgentResponse, ReadingRules) {
  {  // tag last, members in any order, null error_code and null result
    CborBuilder b;
    // error_code is written in snake case on the wire, beside the camel-case taskId. Its null
    // reads as no code, so the result equals a failure built without one.
    b.map(4)
        .text("error_code")
        .raw({0xf6})
        .kv("error", "e")
        .kv("taskId", "t")
        .kv("type", "task-failed");
    auto r = decode_response(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentResponse(TaskFailed{"t", "e"}));
  }
  {
    CborBuilder b;
    b.map(4).kv("type", "task-completed").kv("taskId", "t").kv("summary", "");
    // The result must be there but may be null; the attachments are absent and become an empty
    // list.
    b.text("result").raw({0xf6});
    auto r = decode_response(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::get<TaskCompleted>(*r).result.is_null());
    EXPECT_TRUE(std::get<TaskCompleted>(*r).attachments.empty());
  }
  {  // integer key 0 is taskId, 1 is ignored; unknown names are ignored
    CborBuilder b;
    // An integer key is the position of a member after the tag. This variant has only position 0,
    // so key 1 is treated like an unknown name.
    b.map(4).kv("type", "task-not-found").uint(0).text("t").uint(1).text("x").kv("extra", "y");
    auto r = decode_response(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentResponse(TaskNotFound{"t"}));
  }
  {  // f32 members take any number and keep single precision
    CborBuilder b;
    b.map(5).kv("type", "vector-response").text("similarity").uint(1).kv("modelVersion", "m");
    // f4 is false. The five pairs are the ones an answer without optional members is written with.
    b.text("capabilityIds").array(0).text("accepted").raw({0xf4});
    auto r = decode_response(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::get<VectorResponse>(*r).similarity, 1.0f);
  }
  {
    CborBuilder b;
    b.array(2).text("task-accepted").text("ab");
    auto r = decode_response(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentResponse(TaskAccepted{"ab"}));
  }

  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  {
    CborBuilder b;
    // The summary is missing too, but the null list is reported: a bad value fails as it is read,
    // before absent members are looked for.
    b.map(4).kv("type", "task-completed").kv("taskId", "t").text("result").raw({0xa0});
    b.text("attachments").raw({0xf6});
    cases.push_back(
        {"null attachments", b.bytes, "invalid type: Option value, expected a sequence"});
  }
  {
    CborBuilder b;
    b.map(3).kv("type", "task-completed").kv("taskId", "t").text("result").raw({0xa0});
    cases.push_back({"no summary", b.bytes, "missing field `summary`"});
  }
  {
    CborBuilder b;
    b.map(2).kv("type", "Task-Accepted").kv("taskId", "t");
    cases.push_back({"tag case", b.bytes,
                     "unknown variant `Task-Accepted`, expected one of `vector-response`, "
                     "`capability-manifest`, `task-completed`, `task-failed`, `task-accepted`, "
                     "`task-snapshot-resp`, `task-cancelled-resp`, `task-not-found`"});
  }
  {
    CborBuilder b;
    // Two members follow the tag, and the third, summary, is required; the length leaves the tag
    // out.
    b.array(3).text("task-completed").text("t").raw({0xa0});
    cases.push_back(
        {"short array", b.bytes,
         "invalid length 2, expected struct variant AgentResponse::TaskCompleted with 5 "
         "elements"});
  }
  {
    CborBuilder b;
    // 20 is the integer -1. Unknown positive keys are skipped, as shown above, but a negative one
    // cannot be a position and fails the message.
    b.map(2).kv("type", "task-accepted").raw({0x20}).text("t");
    cases.push_back(
        {"negative key", b.bytes, "invalid type: integer `-1`, expected field identifier"});
  }
  {
    CborBuilder b;
    b.map(6).kv("type", "vector-response").text("similarity").raw({0xfa, 0, 0, 0, 0});
    b.kv("modelVersion", "m").text("capabilityIds").array(0).text("accepted").raw({0xf5});
    // The inner array is a CapSimilarity by position with only its id. This type has no tag, so
    // the length counts from its first item.
    b.text("capabilitySimilarities").array(1).array(1).text("a");
    cases.push_back({"short similarity", b.bytes,
                     "invalid length 1, expected struct CapSimilarity with 2 elements"});
  }
  {
    CborBuilder b;
    b.map(3).kv("type", "task-failed").kv("taskId", "t").text("error").uint(5);
    cases.push_back({"error not text", b.bytes, "invalid type: integer `5`, expected a string"});
  }
  {
    CborBuilder b;
    b.map(4).kv("type", "task-failed").kv("taskId", "t").kv("error", "e");
    // The byte ff cannot occur in UTF-8, so this byte string cannot stand for a text.
    b.text("error_code").bytes_item("\xff");
    cases.push_back(
        {"error_code not UTF-8", b.bytes, "invalid value: byte array, expected a string"});
  }
  cases.push_back({"not a map",
                   {0xf5},
                   "invalid type: boolean `true`, expected internally tagged enum AgentResponse"});
  // The comparison is exact, so each message must name the first problem met and not a later one.
  for (const Case& c : cases) {
    auto r = decode_response(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zelk::protocol
