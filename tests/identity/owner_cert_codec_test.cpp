/*
 * Pins the encoded forms of OwnershipCert as CBOR and JSON, along with the exact errors for
 * malformed input. Other peers read these bytes, so a change in member order or number width here
 * is a change of format.
 */
#include "identity/owner_cert.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"

namespace zelk::identity::owner_cert {
namespace {

OwnershipCert sample() {
  return {1, "12D3KooWPeer", std::string(44, 'A'), "2024-05-01T08:00:00.250+00:00",
          std::string(88, 'B')};
}

TEST(OwnershipCertCodec, CborLayoutIsFixed) {
  auto bytes = codec::to_cbor(sample());
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 0xa5);
  // After the head a5, a map of five pairs, come 61 76, the one-letter text "v", and 01, its
  // value.
  EXPECT_EQ(hex_encode(std::span(bytes).subspan(1, 3)), "617601");
  auto back = codec::from_cbor<OwnershipCert>(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());  // the +00:00 text is carried unchanged
}

TEST(OwnershipCertCodec, ValueFormSortsMembers) {
  // The value form puts agentPeerId first, while direct encoding starts with v.
  EXPECT_EQ(codec::to_json(codec::to_value(sample())).substr(0, 16), R"({"agentPeerId":")");
}

TEST(OwnershipCertCodec, ReadingFailures) {
  struct Case {
    std::string json, error;
  };
  // Columns count up to the last character read: {"v":256 is 8 characters long, hence column 8.
  for (const Case& c : {
           Case{R"({"v":256,"agentPeerId":"a","ownerPubkey":"b","issuedAt":"c","signature":"d"})",
                "invalid value: integer `256`, expected u8 at line 1 column 8"},
           Case{R"({"v":1,"agentPeerId":"a","ownerPubkey":"b","signature":"d"})",
                "missing field `issuedAt` at line 1 column 59"},
           Case{R"([1,"a","b","c"])",
                "invalid length 4, expected struct OwnershipCert with 5 elements at line 1 column "
                "15"},
           Case{"5", "invalid type: integer `5`, expected struct OwnershipCert at line 1 column 1"},
       }) {
    auto r = codec::from_json<OwnershipCert>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A wider head for "v" than one byte fails direct CBOR reading.
  std::vector<std::uint8_t> wide = {0xa1, 0x61, 'v', 0x19, 0x00, 0x01};
  auto r = codec::from_cbor<OwnershipCert>(wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::invalid_data);
}

}  // namespace
}  // namespace zelk::identity::owner_cert
