// The small readers peer messages are assembled from: attachment lists and tags, the failure
// kind of a task-failed answer, the query vector of a probe, and the keys of the plain bodies
// of the file, peer-exchange and cap-list protocols.

#include <cmath>

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/cap_list.h"
#include "protocol/file_fetch.h"
#include "protocol/pex.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;

// A task-completed answer whose "attachments" member holds `attachments` (a CBOR item).
Result<AgentResponse> completed_with(const CborBuilder& attachments) {
  CborBuilder b;
  b.map(5).kv("type", "task-completed").kv("taskId", "t").text("result").raw({0xf6});
  b.kv("summary", "").text("attachments").raw(attachments.bytes);
  return codec::from_cbor<AgentResponse>(b.bytes);
}

// One attachment map whose "type" member is the item `tag`.
CborBuilder attachment_tagged(std::initializer_list<std::uint8_t> tag) {
  CborBuilder a;
  a.array(1).map(5).text("type").raw(tag).kv("name", "n").kv("mimeType", "m");
  a.kv("fileId", "f").kv("streamId", "s");
  return a;
}

TEST(MemberReaders, AttachmentListsAndTags) {
  CborBuilder empty;
  empty.array(0);
  auto none = completed_with(empty);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(std::get<TaskCompleted>(*none).attachments.empty());

  CborBuilder not_list;
  not_list.map(0);
  EXPECT_EQ(completed_with(not_list).error().message(), "invalid type: map, expected a sequence");

  struct Case {
    std::initializer_list<std::uint8_t> tag;
    std::size_t index;  // the variant read
    const char* error;  // or the failure
  };
  for (const Case& c : {
           Case{{0x00}, 0, "missing field `data`"},  // inline needs its data
           Case{{0x01}, 1, nullptr},
           Case{{0x18, 0x01}, 1, nullptr},
           Case{{0x1b, 0, 0, 0, 0, 0, 0, 0, 2}, 2, nullptr},
           Case{{0x46, 's', 't', 'r', 'e', 'a', 'm'}, 2, nullptr},
           Case{{0x03}, 0, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           Case{{0x19, 0x00, 0x01}, 0, "invalid type: integer `1`, expected variant identifier"},
           Case{{0x1a, 0, 0, 0, 1}, 0, "invalid type: integer `1`, expected variant identifier"},
           Case{{0xf5}, 0, "invalid type: boolean `true`, expected variant identifier"},
           Case{{0x20}, 0, "invalid type: integer `-1`, expected variant identifier"},
           Case{{0x66, 'S', 't', 'r', 'e', 'a', 'm'},
                0,
                "unknown variant `Stream`, expected one of `inline`, `reference`, `stream`"},
       }) {
    auto r = completed_with(attachment_tagged(c.tag));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::get<TaskCompleted>(*r).attachments.at(0).index(), c.index);
    }
  }
}

TEST(MemberReaders, FailureKindOfATaskFailed) {
  auto read = [](std::initializer_list<std::uint8_t> code) {
    CborBuilder b;
    b.map(4).kv("type", "task-failed").kv("taskId", "t").kv("error", "e").text("error_code");
    b.raw(code);
    return codec::from_cbor<AgentResponse>(b.bytes);
  };
  auto absent = read({0xf6});
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(std::get<TaskFailed>(*absent).error_code);
  auto known = read({0x67, 't', 'i', 'm', 'e', 'o', 'u', 't'});
  ASSERT_TRUE(known);
  EXPECT_EQ(std::get<TaskFailed>(*known).error_code->code(), FailureKind::Code::timeout);
  // A capital first letter makes it a free text, written back unchanged.
  auto capital = read({0x67, 'T', 'i', 'm', 'e', 'o', 'u', 't'});
  ASSERT_TRUE(capital);
  const FailureKind kind = *std::get<TaskFailed>(*capital).error_code;
  EXPECT_EQ(kind.code(), FailureKind::Code::unknown);
  EXPECT_EQ(kind.as_wire_text(), "Timeout");
  EXPECT_EQ(codec::to_cbor(AgentResponse{TaskFailed{"t", "e", kind}}),
            codec::to_cbor(AgentResponse{std::get<TaskFailed>(*capital)}));
  EXPECT_EQ(read({0x05}).error().message(), "invalid type: integer `5`, expected a string");
}

TEST(MemberReaders, QueryVector) {
  auto probe = [](const CborBuilder& vector) {
    CborBuilder b;
    b.map(4).kv("type", "vector-probe").kv("modelVersion", "m").text("queryVector");
    b.raw(vector.bytes).text("similarityThreshold").uint(0);
    return codec::from_cbor<AgentRequest>(b.bytes);
  };
  CborBuilder mixed;
  mixed.array(3).uint(1).raw({0xfa, 0x40, 0x20, 0, 0}).neg(-3);
  auto r = probe(mixed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<VectorProbe>(*r).query_vector, (std::vector<float>{1.0f, 2.5f, -3.0f}));

  // A double is rounded to single precision; a NaN keeps its sign.
  CborBuilder doubles;
  doubles.array(2).raw({0xfb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a});
  doubles.raw({0xfb, 0xff, 0xf8, 0, 0, 0, 0, 0, 0});
  auto d = probe(doubles);
  ASSERT_TRUE(d) << d.error().message();
  const auto& v = std::get<VectorProbe>(*d).query_vector;
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_TRUE(std::isnan(v[1]) && std::signbit(v[1]));

  CborBuilder text;
  text.array(2).uint(1).text("x");
  EXPECT_EQ(probe(text).error().message(), "invalid type: string \"x\", expected f32");
  CborBuilder not_list;
  not_list.text("x");
  EXPECT_EQ(probe(not_list).error().message(), "invalid type: string \"x\", expected a sequence");
}

TEST(MemberReaders, PlainBodyKeys) {
  // Unknown keys are skipped with their value, whatever it holds.
  CborBuilder file;
  file.map(3).kv("fileId", "f").text("size").map(1).text("x").array(1).uint(5).kv("token", "t");
  auto req = codec::from_cbor<FileRequest>(file.bytes);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(*req, (FileRequest{"f", "t"}));
  // Keys of the plain bodies are texts; a key of another kind fails the body.
  CborBuilder int_key;
  int_key.map(2).kv("fileId", "f").uint(1).text("t");
  EXPECT_FALSE(codec::from_cbor<FileRequest>(int_key.bytes));
  CborBuilder bytes_key;
  bytes_key.map(2).bytes_item("multiaddrs").array(0).kv("peerId", "p");
  EXPECT_FALSE(codec::from_cbor<PexPeer>(bytes_key.bytes));

  // A cap-list reply read straight from CBOR: a tool policy's unknown keys are skipped and a
  // null list is absent.
  CborBuilder reply;
  reply.map(3).text("capabilities").array(1).map(3).kv("id", "c").kv("shortDescription", "s");
  reply.text("toolPolicy").map(3).text("allowedTools").raw({0xf6}).kv("askTools", "x");
  reply.text("externalTools").array(1).text("mcp").text("multiaddrs").array(0);
  reply.text("extra").raw({0xf5});
  auto list = codec::from_cbor<CapListReply>(reply.bytes);
  ASSERT_TRUE(list) << list.error().message();
  const auto& policy = *list->capabilities.at(0).tool_policy;
  EXPECT_FALSE(policy.allowed_tools || policy.disallowed_tools);
  EXPECT_EQ(policy.external_tools, std::vector<std::string>{"mcp"});
}

TEST(MemberReaders, EncryptionAlgorithmInLogLines) {
  EXPECT_EQ(EncryptionAlgorithm::from_text("aes-256-gcm").debug(), "Aes256Gcm");
  EXPECT_EQ(EncryptionAlgorithm::from_text("chacha20-poly1305").debug(), "ChaCha20Poly1305");
  EXPECT_EQ(EncryptionAlgorithm::from_text("AES \"x\"").debug(), R"(Other("AES \"x\""))");
}

}  // namespace
}  // namespace zelk::protocol
