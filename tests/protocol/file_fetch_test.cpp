/*
 * Pins the byte layout of file requests and responses, the forms accepted when reading them, and
 * the checks a requester makes on a reply. Expected bytes are spelled in hex, while CborBuilder
 * assembles input the encoder would not write. A found reply then goes through fetched_file_bytes,
 * which decodes the base64 text and compares digests before it gives the content; the other
 * replies become errors carrying their reason.
 */
#include "protocol/file_fetch.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"
#include "core/crypto.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

TEST(FileFetch, RequestLayoutAndReading) {
  // An empty token is left out of the map, so the header byte is a1 (one pair) here and a2 (two
  // pairs) once a token is set.
  EXPECT_EQ(hex(codec::to_cbor(FileRequest{"f1", ""})), "a1" + text_hex("fileId") + text_hex("f1"));
  EXPECT_EQ(hex(codec::to_cbor(FileRequest{"f1", "tok"})),
            "a2" + text_hex("fileId") + text_hex("f1") + text_hex("token") + text_hex("tok"));
  CborBuilder extra;
  extra.map(2).kv("peerId", "p").kv("fileId", "f1");
  auto r = codec::from_cbor<FileRequest>(extra.bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (FileRequest{"f1", ""}));
  CborBuilder missing;
  missing.map(1).kv("token", "t");
  auto m = codec::from_cbor<FileRequest>(missing.bytes);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "missing field `fileId`");
  CborBuilder twice;
  twice.map(2).kv("fileId", "a").kv("fileId", "b");
  EXPECT_EQ(codec::from_cbor<FileRequest>(twice.bytes).error().message(),
            "duplicate field `fileId`");
}

TEST(FileFetch, ResponseLayoutsAndReading) {
  const std::string content = "hello";
  const std::string id = crypto::sha256_hex(as_bytes(content));
  FileFound found = found_file(id, as_bytes(content));
  EXPECT_EQ(found.sha256, id);
  EXPECT_EQ(found.size, 5u);
  // The tag is written first and counts as a pair: four members plus type make a5. Size 5 fits in
  // the single byte 05.
  EXPECT_EQ(hex(codec::to_cbor(FileResponse{found})),
            "a5" + text_hex("type") + text_hex("found") + text_hex("fileId") + text_hex(id) +
                text_hex("content_b64") + text_hex("aGVsbG8=") + text_hex("size") + "05" +
                text_hex("sha256") + text_hex(id));
  EXPECT_EQ(
      hex(codec::to_cbor(FileResponse{FileNotFound{"no file"}})),
      "a2" + text_hex("type") + text_hex("not-found") + text_hex("reason") + text_hex("no file"));
  // 2^32 does not fit in four bytes, so the size is written as 1b followed by eight bytes.
  FileFound big{"f", "", 1ull << 32, "s"};
  auto big_bytes = codec::to_cbor(FileResponse{big});
  EXPECT_NE(hex(big_bytes).find(text_hex("size") + "1b0000000100000000"), std::string::npos);
  EXPECT_EQ(std::get<FileFound>(*codec::from_cbor<FileResponse>(big_bytes)), big);

  CborBuilder last;
  // The tag may come after the members it governs, so reason has to be kept until type is known.
  last.map(2).kv("reason", "r").kv("type", "too-large");
  EXPECT_EQ(*codec::from_cbor<FileResponse>(last.bytes), FileResponse(FileTooLarge{"r"}));
  CborBuilder arr;
  // In the array form the tag is the first element and the members follow by position.
  arr.array(2).text("not-found").text("no file");
  EXPECT_EQ(*codec::from_cbor<FileResponse>(arr.bytes), FileResponse(FileNotFound{"no file"}));

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // An array holding just the tag counts as length 0, since the tag is not one of the four
  // elements. In the last case content_b64 is absent too, but the wrong type of size decides the
  // error.
  for (const Case& c : {
           Case{CborBuilder{}.array(1).text("found").bytes,
                "invalid length 0, expected struct variant FileResponse::Found with 4 elements"},
           Case{CborBuilder{}.map(2).text("type").uint(0).kv("reason", "r").bytes, ""},
           Case{CborBuilder{}.map(2).kv("type", "gone").kv("reason", "r").bytes,
                "unknown variant `gone`, expected one of `found`, `not-found`, `too-large`"},
           Case{CborBuilder{}
                    .map(4)
                    .kv("type", "found")
                    .kv("fileId", "f")
                    .kv("sha256", "s")
                    .kv("size", "x")
                    .bytes,
                "invalid type: string \"x\", expected u64"},
       }) {
    auto r = codec::from_cbor<FileResponse>(c.bytes);
    ASSERT_FALSE(r);
    // An empty error means the reading must fail, with the message left unchecked.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FileFetch, RequesterChecksWhatItGets) {
  const std::string content = "payload";
  const std::string id = crypto::sha256_hex(as_bytes(content));
  auto ok = fetched_file_bytes(found_file(id, as_bytes(content)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(as_text(*ok), content);

  // Digests are compared as text, so the right digest in capitals still mismatches the lowercase
  // one computed from the content.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FileFound shouting = found_file(upper, as_bytes(content));
  struct Case {
    FileResponse response;
    std::string error;
  };
  FileFound bad_b64 = found_file(id, as_bytes(content));
  bad_b64.content_b64 = "cGF5bG9hZA";  // padding missing
  // The content is sent under the digest of a different text, so the digest computed from the
  // received bytes cannot match.
  FileFound other = found_file(id, as_bytes("other"));
  for (const Case& c : {
           Case{shouting, "sha256 mismatch: expected " + upper + " got " + id},
           Case{bad_b64, "base64: invalid base64 text"},
           Case{other, "sha256 mismatch: expected " + id + " got " +
                           crypto::sha256_hex(as_bytes("other"))},
           Case{FileNotFound{"no file"}, "not found: no file"},
           Case{FileTooLarge{"over 10 MiB"}, "too large: over 10 MiB"},
       }) {
    auto r = fetched_file_bytes(c.response);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FileFetch, TokenErrorsRenderForTheLog) {
  EXPECT_EQ(FileTokenError{FileTokenError::Kind::unknown_token}.debug(), "UnknownToken");
  EXPECT_EQ(FileTokenError{FileTokenError::Kind::already_consumed}.debug(), "AlreadyConsumed");
  EXPECT_EQ((FileTokenError{FileTokenError::Kind::peer_mismatch, "a", "b"}.debug()),
            "PeerMismatch { bound_to: \"a\", attempted_by: \"b\" }");
}

}  // namespace
}  // namespace zelk::protocol
