/*
 * Pins the CBOR wire form of AgentRequest, a variant told apart by its type tag. Requests are
 * encoded and compared with hand-counted sizes and hex, sent through encoder and decoder and
 * compared again, or decoded from bytes that CborBuilder assembles in shapes the encoder does not
 * produce. task_request_cbor, which takes a certificate and a task id beside the request, is held
 * to the bytes of the plain encoder. Failures are matched by exact text, or by error code for cut
 * or unsupported input, so rewording a message or reordering written members shows up here.
 */
#include "protocol/agent_request.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

// Takes a plain byte vector, so a test can pass {} for a message of no bytes, as FramingFailures
// does.
Result<AgentRequest> decode_request(const std::vector<std::uint8_t>& b) {
  return codec::from_cbor<AgentRequest>(b);
}

TEST(AgentRequest, FixedLayouts) {
  auto status = codec::to_cbor(AgentRequest{TaskStatusRequest{"ab"}});
  // 36 is 1 for the map head, 5 for "type", 20 for the 19-character tag, 7 for "taskId" and 3 for
  // "ab"; a text shorter than 24 bytes costs one byte of head.
  EXPECT_EQ(status.size(), 36u);
  EXPECT_EQ(hex(status), "a2" + text_hex("type") + text_hex("task-status-request") +
                             text_hex("taskId") + text_hex("ab"));
  // The cancel tag also has 19 characters, hence the same size.
  EXPECT_EQ(codec::to_cbor(AgentRequest{TaskCancelRequest{"ab"}}).size(), 36u);

  TaskRequest task{"ab", "echo", nlohmann::json::object()};
  auto plain = codec::to_cbor(AgentRequest{task});
  // 1 + 5 + 13 for the map head, "type" and its tag, 7 + 3 for the id, 11 + 5 for the capability
  // and 6 + 1 for the input make 52. Lists, flags and optional members left unset add nothing.
  EXPECT_EQ(plain.size(), 52u);
  EXPECT_EQ(plain[0], 0xa4);  // type, taskId, capability, input
  // The last 14 hex digits are 7 bytes: 6 for the key "input" and a0, the empty map.
  EXPECT_EQ(hex(plain).substr(hex(plain).size() - 14), text_hex("input") + "a0");
  task.async = true;
  task.new_session = true;
  auto flagged = codec::to_cbor(AgentRequest{task});
  // Two more pairs: 6 + 1 bytes for async and 11 + 1 for newSession, so 52 + 19 = 71.
  EXPECT_EQ(flagged.size(), 71u);
  EXPECT_EQ(flagged[0], 0xa6);
  // The map head stays one byte when the count goes from 4 to 6, so the shared members end at the
  // same offset in both encodings and the rest is the two flags; f5 is true.
  EXPECT_EQ(hex(flagged).substr(hex(plain).size()),
            text_hex("async") + "f5" + text_hex("newSession") + "f5");

  auto check = codec::to_cbor(AgentRequest{ProtocolCheck{"hi", std::nullopt, 10}});
  EXPECT_EQ(check.size(), 33u);
  // 61 6b is the one-letter key "k" and 0a its value 10. The absent capability is left out rather
  // than written as null.
  EXPECT_EQ(hex(check).substr(hex(check).size() - 6), "616b0a");

  auto probe = codec::to_cbor(AgentRequest{VectorProbe{{0.5f, 1.0f, -2.0f}, "m1", 0.25f}});
  std::string h = hex(probe);
  // 83 opens an array of three; each fa starts a single-precision float: 3f000000 is 0.5, 3f800000
  // is 1.0 and c0000000 is -2.0.
  EXPECT_NE(h.find(text_hex("queryVector") + "83fa3f000000fa3f800000fac0000000"),
            std::string::npos);
  EXPECT_NE(h.find(text_hex("similarityThreshold") + "fa3e800000"), std::string::npos);
}

TEST(AgentRequest, EveryVariantRoundTrips) {
  identity::owner_cert::OwnershipCert cert{1, "12D3KooWPeer", std::string(44, 'A'),
                                           "2024-05-01T08:00:00+00:00", std::string(88, 'B')};
  // Several variants appear twice, with optional members filled and left out, so that both the
  // written and the omitted form pass through the decoder.
  std::vector<AgentRequest> all = {
      VectorProbe{{0.1f, 0.2f}, "m", 0.5f, "1.0.0"},
      ProtocolCheck{"q", "cap", 3},
      ProtocolCheck{"q"},
      TaskRequest{"t",
                  "c",
                  nlohmann::json{{"x", {1, nullptr, "s"}}},
                  {InlineAttachment{"a", "text/plain", "AA==", "00ff"}},
                  "s1",
                  {"p1", "p2"},
                  cert,
                  "stream-1",
                  true,
                  true,
                  {std::string(kFeatureAttachmentsRecv)}},
      TaskRequest{"t", "c", nullptr},
      TaskStatusRequest{"t"},
      TaskCancelRequest{"t"},
  };
  for (const AgentRequest& r : all) {
    auto back = decode_request(codec::to_cbor(r));
    ASSERT_TRUE(back) << back.error().message();
    AgentRequest want = r;
    // A JSON null travels as an empty array (0x80).
    if (auto* t = std::get_if<TaskRequest>(&want)) {
      // Only the expected value is adjusted, not the request that was encoded. Once a null input
      // has become an array, contains("x") on the next line is false, since it holds for objects
      // alone.
      if (t->input.is_null()) t->input = nlohmann::json::array();
      if (t->input.contains("x")) t->input["x"][1] = nlohmann::json::array();
    }
    EXPECT_EQ(*back, want) << codec::to_debug(r);
  }
}

// A request encoded with a certificate or a task id given beside it has the bytes of the
// request holding them; without them, the bytes of the request as it is.
TEST(AgentRequest, TaskRequestWithACertificateBesideItEncodesAsOneHoldingIt) {
  using identity::owner_cert::OwnershipCert;
  const OwnershipCert cert{1, "12D3KooWPeer", std::string(44, 'A'), "2024-05-01T08:00:00+00:00",
                           std::string(88, 'B')};
  const OwnershipCert other{1, "12D3KooWOther", std::string(44, 'C'), "2025-01-02T03:04:05+00:00",
                            std::string(88, 'D')};
  TaskRequest minimal{"t", "c", nlohmann::json::object()};
  TaskRequest full{"t",
                   "c",
                   nlohmann::json{{"x", {1, nullptr, "s"}}},
                   {InlineAttachment{"a", "text/plain", "AA==", "00ff"}},
                   "s1",
                   {"p1", "p2"},
                   std::nullopt,
                   "stream-1",
                   true,
                   true,
                   {std::string(kFeatureAttachmentsRecv)}};
  TaskRequest holding_other = full;
  holding_other.caller_cert = other;
  TaskRequest only_after = minimal;  // members after the certificate, none before it
  only_after.stream_id = "s";
  only_after.protocol_features = {"f:1"};
  // The four requests cover no optional member, all but the certificate, a certificate already
  // present, and members that follow the certificate with none before it.
  for (const TaskRequest& req : {minimal, full, holding_other, only_after}) {
    TaskRequest with = req;
    with.caller_cert = cert;
    // For holding_other this also shows that the certificate given beside the request replaces the
    // one inside it.
    EXPECT_EQ(hex(task_request_cbor(req, &cert)), hex(codec::to_cbor(AgentRequest{with})))
        << codec::to_debug(req);
    // A null pointer means no replacement, not removal: holding_other keeps its own certificate
    // here.
    EXPECT_EQ(hex(task_request_cbor(req, nullptr)), hex(codec::to_cbor(AgentRequest{req})))
        << codec::to_debug(req);
    // An id longer than the request's own (another head length), and one of the same length.
    for (const std::string& id : {std::string(36, 'f'), std::string(req.task_id.size(), 'z')}) {
      TaskRequest renamed = req;
      renamed.task_id = id;
      // The 36-byte id needs a two-byte head, 78 24, where the one-letter id has the single byte
      // 61, so the bytes after it shift; with the id of equal length they stay in place.
      EXPECT_EQ(hex(task_request_cbor(req, nullptr, id)),
                hex(codec::to_cbor(AgentRequest{renamed})))
          << codec::to_debug(req);
      // with still carries cert from above, so this checks both replacements at once.
      with.task_id = id;
      EXPECT_EQ(hex(task_request_cbor(req, &cert, id)), hex(codec::to_cbor(AgentRequest{with})))
          << codec::to_debug(req);
    }
  }
}

TEST(AgentRequest, ReadingRules) {
  {  // tag last, members by name in any order
    CborBuilder b;
    b.map(2).kv("taskId", "ab").kv("type", "task-cancel-request");
    auto r = decode_request(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentRequest(TaskCancelRequest{"ab"}));
  }
  {  // CBOR null as input is the JSON null; absent lists are empty, absent flags false
    CborBuilder b;
    b.map(4).kv("type", "task-request").kv("taskId", "t").kv("capability", "c");
    // f6 is CBOR null. It reads as a JSON null although the encoder writes that value as 80, so
    // the two directions are not mirror images.
    b.text("input").raw({0xf6});
    auto r = decode_request(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentRequest(TaskRequest{"t", "c", nullptr}));
  }
  {  // doubles for f32 members are narrowed
    CborBuilder b;
    b.map(4).kv("type", "vector-probe").kv("modelVersion", "m");
    // fb starts a double, here 0.5; the second element is the integer 1, which is accepted as 1.0.
    b.text("queryVector").array(2).raw({0xfb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}).uint(1);
    // This is the double nearest 0.1. It equals 0.1f only after rounding to single precision,
    // which is what the comparison below relies on.
    b.text("similarityThreshold").raw({0xfb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a});
    auto r = decode_request(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentRequest(VectorProbe{{0.5f, 1.0f}, "m", 0.1f}));
  }
  {  // array form
    CborBuilder b;
    // In this form the tag comes first and the members follow by position without names.
    b.array(2).text("task-status-request").text("ab");
    auto r = decode_request(b.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, AgentRequest(TaskStatusRequest{"ab"}));
  }

  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // Builds a task request lacking the member named by skip, or with one extra pair whose value is
  // given as raw CBOR; an empty name means no change.
  auto task_without = [](std::string_view skip, std::string_view extra_key = {},
                         std::initializer_list<std::uint8_t> extra_value = {}) {
    CborBuilder b;
    // The map head must announce the exact number of pairs: skipping input gives 3, adding async
    // gives 5. A wrong count would fail on framing instead of the rule under test.
    std::size_t n = 4 - (skip.empty() ? 0 : 1) + (extra_key.empty() ? 0 : 1);
    b.map(n).kv("type", "task-request");
    if (skip != "taskId") b.kv("taskId", "t");
    if (skip != "capability") b.kv("capability", "c");
    if (skip != "input") b.text("input").raw({0xa0});
    if (!extra_key.empty()) b.text(extra_key).raw(extra_value);
    return b.bytes;
  };
  // Input may be null, as shown above, but not absent.
  cases.push_back({"no input", task_without("input"), "missing field `input`"});
  // The reverse holds for lists and flags: they may be absent but not null.
  cases.push_back({"null attachments", task_without("", "attachments", {0xf6}),
                   "invalid type: Option value, expected a sequence"});
  cases.push_back({"null async", task_without("", "async", {0xf6}),
                   "invalid type: Option value, expected a boolean"});
  cases.push_back({"null excludePeerIds", task_without("", "excludePeerIds", {0xf6}),
                   "invalid type: Option value, expected a sequence"});
  {
    CborBuilder b;
    // 1 << 32 is 4294967296, one past the largest u32.
    b.map(3).kv("type", "protocol-check").kv("query", "hi").text("k").uint(1ull << 32);
    cases.push_back({"k too large", b.bytes, "invalid value: integer `4294967296`, expected u32"});
  }
  {
    CborBuilder b;
    b.map(2).kv("type", "Task-Request").kv("taskId", "t");
    cases.push_back({"tag case", b.bytes,
                     "unknown variant `Task-Request`, expected one of `vector-probe`, "
                     "`protocol-check`, `task-request`, `task-status-request`, "
                     "`task-cancel-request`"});
  }
  {
    CborBuilder b;
    // The tag is not counted in the reported length, so an array of one item has length 0.
    b.array(1).text("task-status-request");
    cases.push_back({"short array", b.bytes,
                     "invalid length 0, expected struct variant AgentRequest::TaskStatusRequest "
                     "with 1 element"});
  }
  {
    CborBuilder b;
    b.array(3).text("task-status-request").text("a").text("b");
    cases.push_back({"long array", b.bytes, "invalid length 2, expected 1 element in sequence"});
  }
  {
    CborBuilder b;
    // Two members were read when input, the third, was needed; 11 is the full number of positions.
    b.array(3).text("task-request").text("t").text("c");
    cases.push_back({"array without input", b.bytes,
                     "invalid length 2, expected struct variant AgentRequest::TaskRequest with 11 "
                     "elements"});
  }
  cases.push_back({"not a map",
                   {0x05},
                   "invalid type: integer `5`, expected internally tagged enum AgentRequest"});
  {
    CborBuilder b;
    b.map(3).kv("type", "task-status-request").kv("taskId", "a").kv("taskId", "b");
    cases.push_back({"duplicate", b.bytes, "duplicate field `taskId`"});
  }
  {
    CborBuilder b;
    // Repeating the tag fails even though both values agree.
    b.map(2).kv("type", "task-status-request").kv("type", "task-status-request");
    cases.push_back({"duplicate tag", b.bytes, "duplicate field `type`"});
  }
  for (const Case& c : cases) {
    auto r = decode_request(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(AgentRequest, FramingFailures) {
  auto full = codec::to_cbor(AgentRequest{TaskStatusRequest{"ab"}});
  // Bytes after the item are ignored; a cut item is an unexpected end of input.
  auto with_garbage = full;
  with_garbage.push_back(0xff);
  EXPECT_TRUE(decode_request(with_garbage));
  // Drops the final "b", leaving a text head that promises two bytes with one behind it.
  auto cut = std::vector<std::uint8_t>(full.begin(), full.end() - 1);
  auto r = decode_request(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::unexpected_eof);
  auto empty = decode_request({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), Errc::unexpected_eof);
  // A half float inside a member that would be ignored still fails the message.
  CborBuilder b;
  // f9 starts a half float. The type and taskId members are complete, so the value under the
  // unknown key x is the sole cause of the failure.
  b.map(3).kv("type", "task-status-request").kv("taskId", "a").text("x").raw({0xf9, 0, 0});
  auto half = decode_request(b.bytes);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().code(), Errc::unsupported);
}

}  // namespace
}  // namespace zelk::protocol
