// The bytes a serving node sends on the agent protocol: every answer built by hand from the
// wire layout (member order, counts, value forms) and compared with what the message
// declarations write.

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "protocol/agent_response.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;

// The expected bytes of a map: its count, then "type" and the tag, then `members`.
std::string message(std::size_t count, std::string_view tag, const CborBuilder& members) {
  // `count` includes the "type" member, so a message with one member of its own passes 2. Nothing
  // here checks it against `members`; a wrong count shows only as a different first byte in the
  // comparison.
  CborBuilder b;
  b.map(count).kv("type", tag).raw(members.bytes);
  return hex(b.bytes);
}

// Callers pass the concrete message, which converts to AgentResponse at the call, so the bytes
// compared are those of the tagged answer. Hex text keeps a mismatch readable and lets a test
// search for a part of the bytes.
std::string written(const AgentResponse& r) {
  return hex(codec::to_cbor(r));
}

// The bytes of a float as the wire carries it: 0xfa and the single, big-endian.
CborBuilder& f32(CborBuilder& b, float v) {
  // The cast keeps the IEEE 754 bit pattern, and each shift with its narrowing takes one byte from
  // the top down: 0.5f is 0x3f000000 and gives fa 3f 00 00 00.
  auto bits = std::bit_cast<std::uint32_t>(v);
  b.raw({0xfa, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
         static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)});
  // The builder comes back by reference, so a chain of members can go on after the float.
  return b;
}

TEST(ResponseEncoding, SmallMessages) {
  CborBuilder accepted;
  accepted.kv("taskId", "t1");
  EXPECT_EQ(written(TaskAccepted{"t1"}), message(2, "task-accepted", accepted));
  // One set of members serves both answers, because they differ in the tag alone.
  EXPECT_EQ(written(TaskNotFound{"t1"}), message(2, "task-not-found", accepted));

  CborBuilder cancelled;
  // 0xf5 is CBOR's true (0xf4 is false). The flag is written as a member of its own, which makes
  // three with the tag and taskId.
  cancelled.kv("taskId", "t1").text("ok").raw({0xf5});
  EXPECT_EQ(written(TaskCancelledResp{"t1", true}), message(3, "task-cancelled-resp", cancelled));

  // A snapshot is a free-form value: members by key, integers by sign, other numbers as
  // doubles, null as the empty array.
  nlohmann::json snapshot = {{"state", "running"}, {"at", -2}, {"pct", 0.5}, {"note", nullptr}};
  // The 4 below counts the snapshot's own members; the outer map still has three. nlohmann::json
  // keeps object keys sorted, hence at, note, pct, state and not the order of the initializer.
  CborBuilder snap;
  snap.kv("taskId", "t1").text("snapshot").map(4);
  // A negative integer n is stored as -1 - n under major type 1, so -2 becomes 0x20 + 1 = 0x21.
  snap.text("at").raw({0x21}).text("note").raw({0x80});
  // 0.5 would fit a half or a single without loss, but a free-form number keeps the full eight
  // bytes after 0xfb, unlike the float members of a vector response.
  snap.text("pct").raw({0xfb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}).kv("state", "running");
  EXPECT_EQ(written(TaskSnapshotResp{"t1", snapshot}), message(3, "task-snapshot-resp", snap));
}

TEST(ResponseEncoding, TaskCompletedAndFailed) {
  // Without session and attachments: four members; a null result is the empty array.
  CborBuilder plain;
  // The empty summary is still written. Only the optional session and attachments drop out, and
  // the count drops with them.
  plain.kv("taskId", "t").text("result").raw({0x80}).kv("summary", "");
  EXPECT_EQ(written(TaskCompleted{"t", nullptr, ""}), message(4, "task-completed", plain));

  // Result members in key order whatever order they were given in.
  nlohmann::json result;
  // Set in reverse on purpose: "b" goes in first, yet the bytes below expect "a" first.
  result["b"] = 1;
  result["a"] = true;
  CborBuilder full;
  full.kv("taskId", "t").text("result").map(2).text("a").raw({0xf5}).text("b").uint(1);
  // Session and attachments raise the count from four to six. A attachment's own map starts with
  // its type, so the three fields of a StreamAttachment make a map of four.
  full.kv("summary", "done").kv("sessionId", "s1").text("attachments").array(1);
  full.map(4).kv("type", "stream").kv("name", "log").kv("streamId", "st").kv("mimeType", "m");
  EXPECT_EQ(written(TaskCompleted{"t", result, "done", "s1", {StreamAttachment{"log", "st", "m"}}}),
            message(6, "task-completed", full));

  // Without a failure kind there is no error_code member at all, not an empty one, so the count
  // stays at three.
  CborBuilder failed;
  failed.kv("taskId", "t").kv("error", "boom");
  EXPECT_EQ(written(TaskFailed{"t", "boom"}), message(3, "task-failed", failed));
  struct Kind {
    FailureKind kind;
    const char* text;
  };
  // The last row goes through from_text with a capital T and must come out unchanged: a text that
  // matches no code is carried as it is and is not folded into `timeout`.
  for (const Kind& k :
       {Kind{FailureKind(FailureKind::Code::timeout), "timeout"},
        Kind{FailureKind(FailureKind::Code::boundary_violation), "boundary_violation"},
        Kind{FailureKind(FailureKind::Code::auth_denied), "auth_denied"},
        Kind{FailureKind(FailureKind::Code::schema_invalid), "schema_invalid"},
        Kind{FailureKind(FailureKind::Code::bridge_failure), "bridge_failure"},
        Kind{FailureKind(FailureKind::Code::resource_exhausted), "resource_exhausted"},
        Kind{FailureKind::from_text("Timeout"), "Timeout"}}) {
    CborBuilder with_code;
    with_code.kv("taskId", "t").kv("error", "boom").kv("error_code", k.text);
    EXPECT_EQ(written(TaskFailed{"t", "boom", k.kind}), message(4, "task-failed", with_code));
  }
}

TEST(ResponseEncoding, VectorResponse) {
  CborBuilder least;
  // `text` writes the key and returns the builder, so f32 puts the value right behind it.
  f32(least.text("similarity"), 0.5f).kv("modelVersion", "m");
  least.text("capabilityIds").array(0).text("accepted").raw({0xf4});
  EXPECT_EQ(written(VectorResponse{0.5f, "m", {}, false}), message(5, "vector-response", least));
  // Spells out the bytes of 0.5f literally, so the float form is also checked without the help of
  // f32.
  EXPECT_NE(written(VectorResponse{0.5f, "m", {}, false}).find("fa3f000000"), std::string::npos);

  VectorResponse all{0.25f,  "m", {"a"}, true, "why", std::vector<CapSimilarity>{{"a", 0.75f}},
                     "1.0.0"};
  CborBuilder most;
  f32(most.text("similarity"), 0.25f).kv("modelVersion", "m");
  most.text("capabilityIds").array(1).text("a").text("accepted").raw({0xf5});
  // The reason, the per-capability list and the protocol version are the three optional members
  // that take the count from five to eight. Each list entry is a map of two with its own
  // single-precision similarity.
  most.kv("rejectedReason", "why").text("capabilitySimilarities").array(1).map(2).kv("id", "a");
  f32(most.text("similarity"), 0.75f).kv("protocolVersion", "1.0.0");
  EXPECT_EQ(written(all), message(8, "vector-response", most));
}

TEST(ResponseEncoding, CapabilityManifestEntries) {
  CborBuilder none;
  none.text("capabilities").array(0);
  EXPECT_EQ(written(CapabilityManifest{}), message(2, "capability-manifest", none));

  // The five members that are always there; a null schema is the empty array.
  CapabilityDescriptor small{"echo", "Echo", "d", nlohmann::json::object(), nullptr};
  small.task_examples = std::vector<std::string>{};  // present but empty: written
  // Six members: the five fixed ones and taskExamples, which is written because the optional holds
  // a list, even an empty one. The other unset members leave no trace.
  CborBuilder one;
  one.text("capabilities").array(1).map(6).kv("id", "echo").kv("shortDescription", "Echo");
  one.kv("description", "d").text("inputSchema").map(0).text("outputSchema").raw({0x80});
  one.text("taskExamples").array(0);
  EXPECT_EQ(written(CapabilityManifest{{small}}), message(2, "capability-manifest", one));

  // Every member, in the entry's order.
  CapabilityDescriptor d{"echo", "Echo", "d", nlohmann::json::object(), nlohmann::json::object()};
  // 2^32 is the first value that no longer fits a four-byte argument, so the head becomes 0x1b
  // with eight bytes.
  d.latency_ms = 4294967296ull;
  d.type = CapabilityKind::agent;
  d.task_examples = std::vector<std::string>{"say hi"};
  d.derived_tags = DerivedTags{};
  d.derived_tags->version = "2";
  // The parse result is dereferenced unchecked, so the literal must stay a valid RFC 3339 time.
  // Its milliseconds must come back as .250 in the expected text.
  d.derived_tags->extracted_at = *parse_rfc3339("2024-05-01T08:00:00.250Z");
  d.workflow_def = workflow_types::spec::WorkflowDef{"wf", "", {}, {{"n", "r", "i"}}};
  d.accepts = {"text/*"};
  d.experimental_emits = {"image/png"};
  d.requires_features = {"attachments.recv:1.0"};
  // An empty list in an optional counts as present and is expected below as an array of 0.
  d.requires_reverse_tools = std::vector<std::string>{};
  d.optional_reverse_tools = std::vector<std::string>{"read"};
  d.workspace_mode = "workspace";
  // Only the middle of the three policy lists is set, so the policy is written as a map of one.
  d.tool_policy = ToolPolicy{std::nullopt, std::vector<std::string>{"Bash"}, std::nullopt};

  CborBuilder e;
  // Five fixed members and twelve optional ones make 17. A member added to the entry changes this
  // count as well as the order below.
  e.text("capabilities").array(1).map(17).kv("id", "echo").kv("shortDescription", "Echo");
  e.kv("description", "d").text("inputSchema").map(0).text("outputSchema").map(0);
  e.text("latencyMs").raw({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}).kv("type", "agent");
  e.text("taskExamples").array(1).text("say hi");
  e.text("derivedTags").map(2).kv("version", "2").kv("extractedAt", "2024-05-01T08:00:00.250Z");
  // These bytes come from the codec itself, so this line checks where the workflow sits in the
  // entry, not how a workflow is laid out.
  e.text("workflowDef").raw(codec::to_cbor(*d.workflow_def));
  e.text("accepts").array(1).text("text/*").text("experimentalEmits").array(1).text("image/png");
  e.text("requires").array(1).text("attachments.recv:1.0");
  e.text("requiresReverseTools").array(0).text("optionalReverseTools").array(1).text("read");
  e.kv("workspaceMode", "workspace");
  e.text("toolPolicy").map(1).text("disallowedTools").array(1).text("Bash");
  EXPECT_EQ(written(CapabilityManifest{{d}}), message(2, "capability-manifest", e));
  // The key of 17 bytes has the one-byte header 0x71.
  EXPECT_NE(written(CapabilityManifest{{d}}).find("71" + hex_encode(as_bytes("experimentalEmits"))),
            std::string::npos);
}

TEST(ResponseEncoding, Attachments) {
  // The three unset fields are left out of the bytes, which leaves algorithm, wrappedKey and
  // nonce: a map of three. The second value fills each field and gives a map of six.
  AttachmentEncryption enc{EncryptionAlgorithm::from_text("aes-256-gcm"),
                           "k",
                           std::nullopt,
                           std::nullopt,
                           "n",
                           std::nullopt};
  AttachmentEncryption wrapped{EncryptionAlgorithm::from_text("xchacha"), "k", "s", "r", "n", "a"};
  std::vector<Attachment> list = {
      InlineAttachment{"a.txt", "text/plain", "aGk=", "ab", enc},
      ReferenceAttachment{"big", "application/pdf", "f1"},  // empty token, nothing else
      ReferenceAttachment{"big", "application/pdf", "f1", 0, "peer", "tok", wrapped},
  };
  CborBuilder m;
  // Five members, since the session is not set while the attachments are. The result is a bare
  // true, showing that it need not be an object.
  m.kv("taskId", "t").text("result").raw({0xf5}).kv("summary", "s").text("attachments").array(3);
  m.map(6).kv("type", "inline").kv("name", "a.txt").kv("mimeType", "text/plain");
  m.kv("data", "aGk=").kv("sha256", "ab").text("encryption").map(3);
  m.kv("algorithm", "aes-256-gcm").kv("wrappedKey", "k").kv("nonce", "n");
  // With only name, type and file id given, size, peerId, token and encryption are absent, so the
  // map has four members and not eight.
  m.map(4).kv("type", "reference").kv("name", "big").kv("mimeType", "application/pdf");
  m.kv("fileId", "f1");
  m.map(8).kv("type", "reference").kv("name", "big").kv("mimeType", "application/pdf");
  // A size of 0 is a set value and is written as such; only an unset size is left out.
  m.kv("fileId", "f1").text("size").uint(0).kv("peerId", "peer").kv("token", "tok");
  m.text("encryption").map(6).kv("algorithm", "xchacha").kv("wrappedKey", "k");
  m.kv("senderX25519Public", "s").kv("recipientOwnerPubkey", "r").kv("nonce", "n").kv("aad", "a");
  EXPECT_EQ(written(TaskCompleted{"t", true, "s", std::nullopt, list}),
            message(5, "task-completed", m));
}

TEST(ResponseEncoding, HeadsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t latency;
    const char* head;
  };
  // Each pair sits on a border of CBOR's head sizes. Up to 23 the value lives in the first byte
  // (0x17), from 24 it takes one more byte (18 18), from 256 two (19 01 00), from 65536 four and
  // from 2^32 eight.
  for (const Case& c : {Case{23, "17"}, Case{24, "1818"}, Case{255, "18ff"}, Case{256, "190100"},
                        Case{65536, "1a00010000"}, Case{4294967295ull, "1affffffff"},
                        Case{4294967296ull, "1b0000000100000000"}}) {
    CapabilityDescriptor d{"i", "s", "d", true, false};
    d.latency_ms = c.latency;
    // The head must follow the key directly, so a longer form fails: 23 written as 1817 would not
    // put 17 right after latencyMs.
    EXPECT_NE(written(CapabilityManifest{{d}}).find(hex_encode(as_bytes("latencyMs")) + c.head),
              std::string::npos)
        << c.latency;
  }
  // A text of 24 bytes has the header 78 18.
  const std::string id(24, 'x');
  // Texts follow the same rule: 24 is the first length that no longer fits the header byte, which
  // becomes 0x78 with the length 0x18 after it.
  EXPECT_NE(written(TaskAccepted{id}).find("7818" + hex_encode(as_bytes(id))), std::string::npos);
}

}  // namespace
}  // namespace zelk::protocol
