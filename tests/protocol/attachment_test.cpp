/*
 * Covers attachments from sealing a payload to reading the attachment back inside a larger
 * message. The encryption tests seal a text with encrypt_payload, then open it through the
 * header's decrypt, or change one thing in header or payload and match the refusal. The codec
 * tests run the variants through JSON text, a JSON value, CBOR, an AgentRequest and a
 * ChatCallBody, because each path differs in member order, accepted keys or the position and path
 * named in an error. Expected texts are exact, down to the column.
 */
#include "protocol/attachment.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "protocol/agent_request.h"
#include "protocol/chat_call.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

// --- encryption ---

class AttachmentEncryptionTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one gets a freshly sealed payload. A fatal
  // failure here keeps the test body from running with an empty header.
  void SetUp() override {
    auto enc = encrypt_payload(as_bytes(plain_));
    ASSERT_TRUE(enc) << enc.error().message();
    sealed_ = *enc;
  }
  // A failure text must never show the key or the nonce.
  void expect_clean(const Error& e, const AttachmentEncryption& h) {
    // The header alone is enough to open the payload, so either text showing up in a message would
    // carry secret material into wherever errors are printed. The message is printed on failure to
    // show which one it was.
    EXPECT_EQ(e.message().find(h.wrapped_key), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(h.nonce), std::string::npos) << e.message();
  }
  std::string plain_ = "the payload of a large result file";
  EncryptedPayload sealed_;
};

TEST_F(AttachmentEncryptionTest, SealsAndOpens) {
  const AttachmentEncryption& h = sealed_.header;
  EXPECT_EQ(h.algorithm.text(), "aes-256-gcm");
  // The sizes are those AES-256-GCM needs, a 32-byte key and a 12-byte nonce, both carried as
  // base64 text. decrypt refuses other sizes, as the next test shows.
  EXPECT_EQ(base64_decode(h.wrapped_key)->size(), 32u);
  EXPECT_EQ(base64_decode(h.nonce)->size(), 12u);
  EXPECT_FALSE(h.aad || h.sender_x25519_public || h.recipient_owner_pubkey);
  // The sealed form is 16 bytes longer, the size of the GCM tag: 34 bytes of text become 50.
  EXPECT_EQ(sealed_.sealed.size(), plain_.size() + 16);
  auto opened = h.decrypt(sealed_.sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(as_text(*opened), plain_);
  // Two payloads never share a key or a nonce.
  auto other = encrypt_payload(as_bytes(plain_));
  ASSERT_TRUE(other);
  EXPECT_NE(other->header.wrapped_key, h.wrapped_key);
  EXPECT_NE(other->header.nonce, h.nonce);
}

TEST_F(AttachmentEncryptionTest, RefusesWhatWasAlteredOrIsNotOurs) {
  auto other = encrypt_payload(as_bytes(plain_));
  ASSERT_TRUE(other);
  struct Case {
    std::string what;
    AttachmentEncryption header;
    Bytes payload;
    std::string error;
  };
  std::vector<Case> cases;
  // Returns a copy, so each case can alter its header without touching the sealed one that the
  // later cases start from.
  auto header = [&] { return sealed_.header; };
  {
    AttachmentEncryption h = header();
    // The foreign key has the right form and length, so the failure comes from authentication and
    // not from a check made before it.
    h.wrapped_key = other->header.wrapped_key;
    cases.push_back({"wrong key", h, sealed_.sealed, "aead::Error"});
  }
  // Flips the lowest bit at offsets 0, 25 and 49 of the 50 sealed bytes, to show that a change at
  // the start, middle or end is noticed.
  for (std::size_t at : {std::size_t{0}, sealed_.sealed.size() / 2, sealed_.sealed.size() - 1}) {
    Bytes tampered = sealed_.sealed;
    tampered[at] ^= 0x01;
    cases.push_back({"tampered byte " + std::to_string(at), header(), tampered, "aead::Error"});
  }
  {
    // The input is one byte short; the result is the same error as for altered bytes, with no
    // separate message for length.
    Bytes cut(sealed_.sealed.begin(), sealed_.sealed.end() - 1);
    cases.push_back({"cut tag", header(), cut, "aead::Error"});
  }
  {
    AttachmentEncryption h = header();
    h.nonce = other->header.nonce;
    cases.push_back({"other nonce", h, sealed_.sealed, "aead::Error"});
  }
  {
    AttachmentEncryption h = header();
    // The payload was sealed without additional data, so supplying some makes authentication fail
    // even with the right key and nonce.
    h.aad = base64_encode(as_bytes("extra"));
    cases.push_back({"added aad", h, sealed_.sealed, "aead::Error"});
  }
  {
    AttachmentEncryption h = header();
    // The base64 is valid and decodes to 11 bytes, so this reaches the length check, which runs
    // before any decryption.
    h.nonce = base64_encode(Bytes(11, 7));
    cases.push_back({"short nonce", h, sealed_.sealed, "GCM nonce must be 12 bytes, got 11"});
  }
  {
    AttachmentEncryption h = header();
    h.wrapped_key = base64_encode(Bytes(16, 7));
    cases.push_back({"short key", h, sealed_.sealed, "AES-256 key must be 32 bytes, got 16"});
  }
  {
    AttachmentEncryption h = header();
    // The character * is not in the base64 alphabet. The message names the member but not the text
    // it held.
    h.wrapped_key = "not*base64";
    cases.push_back({"bad key text", h, sealed_.sealed, "wrapped_key base64: invalid base64 text"});
  }
  {
    AttachmentEncryption h = header();
    // Twelve bytes make 16 base64 characters without padding; the 15 left are not a multiple of
    // four.
    h.nonce.pop_back();
    cases.push_back({"bad nonce text", h, sealed_.sealed, "nonce base64: invalid base64 text"});
  }
  {
    AttachmentEncryption h = header();
    // This algorithm is recognised by name but not implemented, and gets a different message from
    // a name that is unknown.
    h.algorithm = EncryptionAlgorithm::from_text("chacha20-poly1305");
    cases.push_back({"chacha", h, sealed_.sealed,
                     "ChaCha20Poly1305 not implemented alpha.64; reserved alpha.65+"});
  }
  {
    AttachmentEncryption h = header();
    // Names are compared case-sensitively, so this counts as an unknown algorithm.
    h.algorithm = EncryptionAlgorithm::from_text("AES-256-GCM");
    cases.push_back({"upper case", h, sealed_.sealed, "unknown algorithm: AES-256-GCM"});
  }
  // Either member alone is enough to refuse. Algorithm, key and nonce are left intact, so it is
  // the mere presence of the member that decides, whatever it holds.
  for (auto member : {&AttachmentEncryption::sender_x25519_public,
                      &AttachmentEncryption::recipient_owner_pubkey}) {
    AttachmentEncryption h = header();
    h.*member = "AAAA";
    cases.push_back(
        {"x25519", h, sealed_.sealed, "owner-cert X25519 unwrap mode reserved for alpha.65+"});
  }
  for (const Case& c : cases) {
    auto r = c.header.decrypt(c.payload);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    expect_clean(r.error(), sealed_.header);
  }
  // Additional data that does not decode counts as none.
  AttachmentEncryption h = header();
  // Unlike the decodable "extra" above, this text is dropped, which leaves the header as it was
  // when the payload was sealed.
  h.aad = "%%%";
  EXPECT_TRUE(h.decrypt(sealed_.sealed));
}

// --- encodings ---

TEST(AttachmentCodec, WritesTagFirstAndOnlyPresentMembers) {
  // Size, peer id, token and encryption are left out when unset, leaving the tag and three
  // members: a4 in CBOR.
  Attachment ref = ReferenceAttachment{"a.bin", "application/octet-stream", "f1"};
  EXPECT_EQ(
      codec::to_json(ref),
      R"({"type":"reference","name":"a.bin","mimeType":"application/octet-stream","fileId":"f1"})");
  EXPECT_EQ(hex(codec::to_cbor(ref)),
            "a4" + text_hex("type") + text_hex("reference") + text_hex("name") + text_hex("a.bin") +
                text_hex("mimeType") + text_hex("application/octet-stream") + text_hex("fileId") +
                text_hex("f1"));
  // The order is that of the variant's own declaration: here the stream id comes before the MIME
  // type, while in a reference the file id comes after it.
  Attachment stream = StreamAttachment{"s", "sid", "text/plain"};
  EXPECT_EQ(hex(codec::to_cbor(stream)), "a4" + text_hex("type") + text_hex("stream") +
                                             text_hex("name") + text_hex("s") +
                                             text_hex("streamId") + text_hex("sid") +
                                             text_hex("mimeType") + text_hex("text/plain"));
  // The value form keeps its members sorted; the text form follows declaration order.
  Attachment full =
      ReferenceAttachment{"n",
                          "m",
                          "f",
                          7,
                          "peer",
                          "tok",
                          AttachmentEncryption{EncryptionAlgorithm::from_text("AES-256-GCM"), "k",
                                               std::nullopt, std::nullopt, "iv", std::nullopt}};
  EXPECT_EQ(
      codec::to_json(full),
      R"({"type":"reference","name":"n","mimeType":"m","fileId":"f","size":7,"peerId":"peer","token":"tok","encryption":{"algorithm":"AES-256-GCM","wrappedKey":"k","nonce":"iv"}})");
  EXPECT_EQ(
      codec::to_json(codec::to_value(full)),
      R"({"encryption":{"algorithm":"AES-256-GCM","nonce":"iv","wrappedKey":"k"},"fileId":"f","mimeType":"m","name":"n","peerId":"peer","size":7,"token":"tok","type":"reference"})");
  // Reading does not depend on order: in the sorted form the tag comes last, after the members it
  // gives meaning to.
  for (const std::string& text : {codec::to_json(full), codec::to_json(codec::to_value(full))}) {
    auto back = codec::from_json<Attachment>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full);
  }
  auto from_value = codec::from_value<Attachment>(codec::to_value(full));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, full);
  EXPECT_EQ(codec::to_debug(stream),
            R"(Stream { name: "s", stream_id: "sid", mime_type: "text/plain", peer_id: None })");
  // The reference is the alternative at index 1. The index test guards std::get, which would throw
  // on another one; the default algorithm then renders differently and fails the comparison.
  EXPECT_EQ(codec::to_debug(full.index() == 1 ? std::get<1>(full).encryption->algorithm
                                              : EncryptionAlgorithm{}),
            "Other(\"AES-256-GCM\")");
}

TEST(AttachmentCodec, JsonReading) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Problems with the tag are found while the text is scanned and give a column: in {"type":0 the
  // 0 is character 9, and the closing quote of "Inline" is character 16. Problems with other
  // members surface later, from the buffer, without one. The size 18446744073709551615 is the
  // largest u64 and must read, while -1 and 1.5 must not.
  for (
      const Case& c : {
          Case{R"({"name":"a","mimeType":"t","data":"AA==","size":3,"fileId":"f","type":"inline"})",
               ""},
          Case{R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","token":""})", ""},
          Case{R"(["inline","a","t","AA=="])", ""},
          Case{R"({"type":"inline","name":"a","mimeType":"t","data":"x","encryption":null})", ""},
          Case{R"({"type":0,"name":"a","mimeType":"t","data":"x"})",
               "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
          Case{
              R"({"type":"Inline","name":"a"})",
              "unknown variant `Inline`, expected one of `inline`, `reference`, `stream` at line 1 "
              "column 16"},
          Case{R"(["inline","a"])",
               "invalid length 1, expected struct variant Attachment::Inline with 5 elements"},
          Case{R"({"name":"a","mimeType":"t"})", "missing field `type` at line 1 column 27"},
          Case{R"({"type":"stream","name":"a","mimeType":"t"})", "missing field `streamId`"},
          Case{R"({"type":"reference","name":"a","name":"b","mimeType":"t","fileId":"f"})",
               "duplicate field `name`"},
          Case{R"({"type":"reference","type":"inline"})",
               "duplicate field `type` at line 1 column 26"},
          Case{R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","size":-1})",
               "invalid value: integer `-1`, expected u64"},
          Case{R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","size":1.5})",
               "invalid type: floating point `1.5`, expected u64"},
          Case{
              R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","size":18446744073709551615})",
              ""},
          Case{
              R"({"type":"inline","name":"a","mimeType":"t","data":"x","encryption":{"algorithm":"aes-256-gcm","wrappedKey":"k"}})",
              "missing field `nonce`"},
          Case{R"(5)",
               "invalid type: integer `5`, expected internally tagged enum Attachment at line 1 "
               "column 1"},
      }) {
    auto r = codec::from_json<Attachment>(c.json);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  // Failures found while the chosen variant is completed from its buffered members carry no
  // position; those of the text itself do.
  // Members the variant lacks are dropped; an empty token is not written back.
  auto in = codec::from_json<Attachment>(
      R"({"name":"a","mimeType":"t","data":"AA==","size":3,"fileId":"f","type":"inline"})");
  // The tag came last in the input but is written first, and size and fileId, which an inline
  // attachment does not have, are gone.
  EXPECT_EQ(codec::to_json(*in), R"({"type":"inline","name":"a","mimeType":"t","data":"AA=="})");
  auto ref = codec::from_json<Attachment>(
      R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","token":""})");
  EXPECT_EQ(codec::to_json(*ref), R"({"type":"reference","name":"a","mimeType":"t","fileId":"f"})");
}

// Inside a peer message an attachment is read from the buffered tree: byte-string keys,
// integer keys and an integer tag are taken too.
Result<AgentRequest> request_with_attachment(const std::vector<std::uint8_t>& att) {
  // The given bytes are spliced in unchecked as the single element of the list, so they must be
  // exactly one complete CBOR item, or the request around them fails on framing instead.
  CborBuilder b;
  b.map(5).kv("type", "task-request").kv("taskId", "t").kv("capability", "c");
  b.text("input").raw({0xa0}).text("attachments").array(1).raw(att);
  return codec::from_cbor<AgentRequest>(b.bytes);
}

TEST(AttachmentCodec, BufferedReadingInsideAPeerMessage) {
  // Usable only on a successful result, which the callers assert first.
  auto att_of = [](const Result<AgentRequest>& r) {
    return std::get<TaskRequest>(*r).attachments.at(0);
  };
  {
    CborBuilder a;
    a.map(4).kv("type", "inline");
    a.bytes_item("name").text("n").bytes_item("mimeType").text("t").bytes_item("data").text("AA==");
    auto r = request_with_attachment(a.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(att_of(r), Attachment(InlineAttachment{"n", "t", "AA=="}));
  }
  {
    CborBuilder a;
    // Keys 0, 1 and 2 are the stream's name, stream id and MIME type. They come before the tag, so
    // they can be matched to members only once the variant is known, which is why the map is
    // buffered.
    a.map(4).uint(0).text("n").uint(1).text("sid").uint(2).text("t").kv("type", "stream");
    auto r = request_with_attachment(a.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(att_of(r), Attachment(StreamAttachment{"n", "sid", "t"}));
  }
  {
    CborBuilder a;
    // The integer tag 1 picks the reference, counting from inline at 0. JSON text refuses an
    // integer tag, as JsonReading shows.
    a.map(4).text("type").uint(1).kv("name", "n").kv("mimeType", "t").kv("fileId", "f");
    auto r = request_with_attachment(a.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(att_of(r), Attachment(ReferenceAttachment{"n", "t", "f"}));
  }
  {
    CborBuilder a;
    // Three variants give the indexes 0 to 2, so 3 is the first one out of range.
    a.map(4).text("type").uint(3).kv("name", "n").kv("mimeType", "t").kv("fileId", "f");
    auto r = request_with_attachment(a.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  }
  {
    CborBuilder a;
    // The wording is the same as for JSON text, but without line and column, since the tag is read
    // from the buffered tree.
    a.map(2).kv("type", "Inline").kv("name", "n");
    auto r = request_with_attachment(a.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "unknown variant `Inline`, expected one of `inline`, `reference`, `stream`");
  }
  {
    // One bad attachment fails the whole request.
    CborBuilder a;
    // The required fileId is missing as well, but the bad size is what gets reported.
    a.map(4).kv("type", "reference").kv("name", "n").kv("mimeType", "t").text("size").neg(-1);
    auto r = request_with_attachment(a.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid value: integer `-1`, expected u64");
  }
}

}  // namespace
}  // namespace zelk::protocol

namespace zelk::protocol {
namespace {

// Within one source file the unnamed namespace is the same one reopened, so the helpers and
// using-declarations from above remain in reach.
TEST(AttachmentCodec, ListsOfARequestBody) {
  // The tracked reader puts the path of the failing element before the message. The text ahead of
  // the list is 32 characters long, so a null list ends at column 36.
  auto body = [](std::string_view attachments) {
    return codec::from_json_tracked<ChatCallBody>(R"({"capability":"c","attachments":)" +
                                                  std::string(attachments) + "}");
  };
  // This valid first element is 53 characters long, and the columns below depend on that. It also
  // makes the failing element number 1, so the index in the path is tested with something other
  // than 0.
  const std::string first = R"({"type":"inline","name":"a","mimeType":"t","data":""})";
  auto empty = body("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->attachments.empty());
  struct Case {
    std::string list;
    const char* error;
  };
  // A bad tag is located exactly: path attachments[1].type, column 103, the closing quote of
  // "Inline". A bad member is noticed only after its object has been buffered, so the path stops
  // at the element and the column is one past the closing brace: the brace is at 113 and the
  // message says 114.
  for (const Case& c : {
           Case{"null", "attachments: invalid type: null, expected a sequence at line 1 column 36"},
           Case{"[" + first + R"(,{"type":"Inline"}])",
                "attachments[1].type: unknown variant `Inline`, expected one of `inline`, "
                "`reference`, `stream` at line 1 column 103"},
           Case{"[" + first + R"(,{"type":"inline","name":1}])",
                "attachments[1]: invalid type: integer `1`, expected a string at line 1 column "
                "114"},
           Case{"[" + first +
                    R"(,{"type":"reference","name":"a","mimeType":"t","fileId":"f","token":null}])",
                "attachments[1]: invalid type: null, expected a string at line 1 column 160"},
       }) {
    auto r = body(c.list);
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(AttachmentCodec, MemberForms) {
  // An absent peer id, given as null, and an empty token are all left out when written.
  auto ref = codec::from_json<Attachment>(
      R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","size":0,"peerId":null})");
  ASSERT_TRUE(ref) << ref.error().message();
  // Size is optional, so 0 is a real value and is written; only absence leaves it out.
  EXPECT_EQ(codec::to_json(*ref),
            R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","size":0})");
  auto token_null = codec::from_json<Attachment>(
      R"({"type":"reference","name":"a","mimeType":"t","fileId":"f","token":null})");
  // The token is a plain string for which empty means none, so null is refused here although it is
  // fine for the peer id.
  EXPECT_EQ(token_null.error().message(), "invalid type: null, expected a string");

  // A default header still writes its algorithm, wrapped key and nonce, even when the last two are
  // empty; only its optional members are left out.
  Attachment in = InlineAttachment{"a", "t", "", "00", AttachmentEncryption{}};
  EXPECT_EQ(
      codec::to_json(codec::to_value(in)),
      R"({"data":"","encryption":{"algorithm":"aes-256-gcm","nonce":"","wrappedKey":""},"mimeType":"t","name":"a","sha256":"00","type":"inline"})");
  // Empty required texts are written too: type, name, mimeType and data make four pairs.
  EXPECT_EQ(codec::to_cbor(Attachment{InlineAttachment{"", "", ""}})[0], 0xa4);

  // Sizes past 32 bits take the eight-byte head.
  for (auto [size, head] :
       {std::pair{4294967295ull, "1affffffff"}, std::pair{4294967296ull, "1b0000000100000000"}}) {
    // 4294967295 is the largest value for the four-byte head 1a; one more switches to 1b with
    // eight bytes.
    Attachment big = ReferenceAttachment{"a", "t", "f", size};
    EXPECT_NE(hex(codec::to_cbor(big)).find(text_hex("size") + head), std::string::npos);
  }

  // Streams in the array form: the tag, then the members; the peer id may be left off.
  auto stream = codec::from_json<Attachment>(R"(["stream","n","s","m"])");
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, Attachment(StreamAttachment{"n", "s", "m"}));
  struct Case {
    const char* text;
    const char* error;
  };
  // The lengths leave out the tag: ["stream","n"] has length 1, and five items after the tag are
  // one more than a stream has. A null in the optional last position is accepted, so the extra
  // item is what fails there. An empty array has no tag at all, and that is reported at its
  // closing bracket, column 2.
  for (const Case& c : {
           Case{R"(["stream","n"])",
                "invalid length 1, expected struct variant Attachment::Stream with 4 elements"},
           Case{R"(["stream","n","s","m",null,1])",
                "invalid length 5, expected 4 elements in sequence"},
           Case{R"(["reference","n","t"])",
                "invalid length 2, expected struct variant Attachment::Reference with 7 elements"},
           Case{"[]", "missing field `type` at line 1 column 2"},
       }) {
    auto r = codec::from_json<Attachment>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(AttachmentCodec, EncryptionHeaderForms) {
  // Reads a header by wrapping its JSON text in an otherwise valid inline attachment, since a
  // header travels as a member of one. A reading error is passed on unchanged.
  auto header = [](std::string_view encryption) {
    auto r = codec::from_json<Attachment>(
        R"({"type":"inline","name":"a","mimeType":"t","data":"","encryption":)" +
        std::string(encryption) + "}");
    if (!r) return Result<AttachmentEncryption>(std::move(r).error());
    // The member is dereferenced without a check, so the text given must not be null, which would
    // read as an absent header.
    return Result<AttachmentEncryption>(*std::get<InlineAttachment>(*r).encryption);
  };
  for (auto [text, code] : {std::pair{"aes-256-gcm", EncryptionAlgorithm::Code::aes_256_gcm},
                            {"chacha20-poly1305", EncryptionAlgorithm::Code::chacha20_poly1305},
                            {"AES-256-GCM", EncryptionAlgorithm::Code::other},
                            {"chacha20-poly130", EncryptionAlgorithm::Code::other},
                            {"", EncryptionAlgorithm::Code::other}}) {
    auto r = header(R"({"algorithm":")" + std::string(text) +
                    R"(","wrappedKey":"k","nonce":"n","aad":null})");
    ASSERT_TRUE(r) << text;
    // The match is on the whole name: another case, a missing last letter or an empty text all
    // give the code other.
    EXPECT_EQ(r->algorithm.code(), code) << text;
    // The original text is kept even for other, which is what lets an unknown algorithm be written
    // back as it came.
    EXPECT_EQ(r->algorithm.text(), text);
    EXPECT_FALSE(r->aad);
  }
  // The order by position is algorithm, wrapped key, two optional members, nonce, then one more
  // optional member, which is left off here and reads as absent.
  auto positional = header(R"(["aes-256-gcm","k",null,"r","n"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional, (AttachmentEncryption{EncryptionAlgorithm::from_text("aes-256-gcm"), "k",
                                               std::nullopt, "r", "n", std::nullopt}));
  struct Case {
    const char* encryption;
    const char* error;
  };
  // In ["x","k"] the positions 2 and 3 are optional and count as passed, so the failure is at the
  // nonce, position 4, and the message says length 4 although two items were given. A header has
  // no tag, so its length counts from the first item.
  for (const Case& c : {
           Case{R"({"algorithm":"x","wrappedKey":"k"})", "missing field `nonce`"},
           Case{R"({"wrappedKey":"k","nonce":"n"})", "missing field `algorithm`"},
           Case{R"({"algorithm":1,"wrappedKey":"k","nonce":"n"})",
                "invalid type: integer `1`, expected a string"},
           Case{R"({"algorithm":"x","algorithm":"y","wrappedKey":"k","nonce":"n"})",
                "duplicate field `algorithm`"},
           Case{R"(["x","k"])",
                "invalid length 4, expected struct AttachmentEncryption with 6 elements"},
           Case{R"(["x","k",null,null,"n",null,"extra"])",
                "invalid length 7, expected 6 elements in sequence"},
           Case{R"("sealed")",
                "invalid type: string \"sealed\", expected struct AttachmentEncryption"},
       }) {
    auto r = header(c.encryption);
    ASSERT_FALSE(r) << c.encryption;
    EXPECT_EQ(r.error().message(), c.error) << c.encryption;
  }
  // From a peer: keys by position too.
  CborBuilder enc;
  // Keys 0, 1 and 4 are the algorithm, wrapped key and nonce; 2 and 3 are skipped and stay absent,
  // just as null does in the array form.
  enc.map(3).uint(0).text("aes-256-gcm").uint(1).text("k").uint(4).text("n");
  CborBuilder a;
  a.map(5).kv("type", "inline").kv("name", "n").kv("mimeType", "t").kv("data", "");
  // The header is nested in an attachment which is itself nested in a request, so this shows that
  // position keys are still accepted two levels down.
  a.text("encryption").raw(enc.bytes);
  auto r = request_with_attachment(a.bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<InlineAttachment>(std::get<TaskRequest>(*r).attachments.at(0)).encryption,
            (AttachmentEncryption{EncryptionAlgorithm::from_text("aes-256-gcm"), "k", std::nullopt,
                                  std::nullopt, "n", std::nullopt}));
}

}  // namespace
}  // namespace zelk::protocol
