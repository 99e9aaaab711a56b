/*
 * Checks the building blocks of a peer identity from the bottom up: varints, base58, protobuf
 * fields, Ed25519 keys and finally peer ids, which combine them all. Fixed expected strings pin
 * the wire format, since a round trip alone would also pass if writer and reader shared the same
 * mistake. Round trips and bad inputs then cover the lengths and refusals that the fixed strings
 * do not reach. The key and peer id tests share seeded_key(), whose fixed seed makes their
 * expected hex and text reproducible.
 */
#include <gtest/gtest.h>

#include "p2p_support.h"

#include <algorithm>
#include <string>

#include "p2p/base58.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "p2p/protobuf.h"
#include "p2p/varint.h"

namespace zelk::p2p {
namespace {

// Reads two digits at a time, so "0801" gives the bytes 08 01. The bound i + 1 < size drops an odd
// last digit, and empty text gives an empty vector. std::stoi throws if a pair does not start with
// a hex digit, which fails the calling test.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Seed 00 01 02 ... 1f; the expected values were produced by an independent implementation.
Keypair seeded_key() {
  std::vector<std::uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return *Keypair::from_seed(seed);
}

TEST(Varint, RoundTripsAndRejectsNonMinimalOrLongEncodings) {
  // The values sit on both sides of the size steps: 127 is the last one-byte value, 128 the first
  // with two, 16383 the last with two and 16384 the first with three. 2^63 - 1 fills 63 bits,
  // which is nine groups of seven.
  for (std::uint64_t v :
       {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    std::vector<std::uint8_t> buf;
    append_uvarint(buf, v);
    Uvarint got;
    ASSERT_EQ(read_uvarint(buf, got), VarintStatus::ok) << v;
    EXPECT_EQ(got.value, v);
    EXPECT_EQ(got.size, buf.size());
    // Without its last byte the encoding ends on a byte whose continuation bit is set, so the
    // reader must ask for more input and not call it invalid. A one-byte encoding has no such
    // prefix and is skipped.
    if (buf.size() > 1) {
      Uvarint partial;
      EXPECT_EQ(read_uvarint(std::span<const std::uint8_t>(buf).first(buf.size() - 1), partial),
                VarintStatus::incomplete);
    }
  }
  Uvarint out;
  // Zero spelled in two bytes although the single byte 00 is enough.
  const std::vector<std::uint8_t> non_minimal{0x80, 0x00};
  EXPECT_EQ(read_uvarint(non_minimal, out), VarintStatus::invalid);
  // All ten bytes have the continuation bit set. The length alone must make this invalid;
  // answering incomplete would keep a caller waiting for a varint that can no longer be valid.
  const std::vector<std::uint8_t> ten_bytes(10, 0xff);
  EXPECT_EQ(read_uvarint(ten_bytes, out), VarintStatus::invalid);
}

TEST(Base58, EncodesLeadingZerosAndRejectsForeignCharacters) {
  // Base58 treats the bytes as one big number, in which leading zeros would vanish, so each of
  // them is written as a '1' of its own.
  const std::vector<std::uint8_t> data{0, 0, 1, 2, 3, 255};
  std::string text = base58_encode(data);
  EXPECT_EQ(text.substr(0, 2), "11");
  EXPECT_EQ(base58_decode(text), data);
  EXPECT_EQ(base58_encode({}), "");
  EXPECT_FALSE(base58_decode("abc0"));  // 0 is not in the alphabet
  EXPECT_FALSE(base58_decode("abcI"));
}

TEST(Base58, KnownTextsAndRoundTripsOfEveryLength) {
  const std::string hello = "Hello World!";
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>(hello.begin(), hello.end())),
            "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}),
            "11233QC4");
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0}), "1");
  // 57 is the largest single digit and 58 the first value that needs two: 1 * 58 + 0 gives the
  // digits 1 and 0, written "21".
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{57}), "z");
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{58}), "21");
  // 58^5 - 1 and 58^5: five digits of one division, then a sixth.
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0x27, 0x1f, 0x35, 0x9f}), "zzzzz");
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0x27, 0x1f, 0x35, 0xa0}), "211111");
  // Random bytes of every length, with and without leading zeros, come back unchanged.
  std::uint32_t seed = 12345;
  // The generator starts from a constant, so a failing length fails again on the next run.
  for (std::size_t len = 0; len <= 80; ++len) {
    for (std::size_t lead : {0, 1, 3}) {
      std::vector<std::uint8_t> data(lead, 0);
      for (std::size_t i = 0; i < len; ++i) {
        // Unsigned arithmetic wraps, which this generator relies on. The byte comes from bits 16
        // to 23 because the low bits of such a generator repeat after a short period.
        seed = seed * 1103515245u + 12345u;
        data.push_back(static_cast<std::uint8_t>(seed >> 16));
      }
      const std::string text = base58_encode(data);
      // Counted from the data and not taken from lead, because the random part may itself begin
      // with a zero byte.
      const auto zero_bytes =
          std::find_if(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; }) -
          data.begin();
      const auto ones =
          std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin();
      EXPECT_EQ(ones, zero_bytes) << len;
      EXPECT_EQ(base58_decode(text), data) << len;
    }
  }
}

TEST(Protobuf, ReadsWhatItWritesAndRejectsTruncation) {
  // The fields take 3, 7 and 5 bytes: a tag and two bytes for 300, then tag, length and "hello",
  // then tag, length and three bytes. They end at offsets 3, 10 and 15, which is where the
  // boundaries in the cut loop come from.
  ProtoWriter w;
  w.varint(1, 300);
  w.string(5, "hello");
  w.bytes(2, std::vector<std::uint8_t>{1, 2, 3});
  auto bytes = w.take();
  ProtoReader r(bytes);
  ProtoField f;
  // next() has two layers: the outer result fails on malformed input, while the inner bool turns
  // false at a clean end.
  ASSERT_TRUE(*r.next(f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.number_value, 300u);
  ASSERT_TRUE(*r.next(f));
  EXPECT_EQ(f.text(), "hello");
  ASSERT_TRUE(*r.next(f));
  EXPECT_EQ(f.bytes.size(), 3u);
  EXPECT_FALSE(*r.next(f));

  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    ProtoReader partial(std::span<const std::uint8_t>(bytes).first(cut));
    bool failed = false;
    for (;;) {
      auto more = partial.next(f);
      if (!more) {
        failed = true;
        break;
      }
      if (!*more) break;
    }
    // Cutting at a field boundary is a shorter valid message; anywhere else must fail.
    bool boundary = cut == 3 || cut == 10;
    EXPECT_EQ(failed, !boundary) << "cut at " << cut;
  }
  const std::vector<std::uint8_t> group{0x0b};  // field 1, wire type 3
  ProtoReader g(group);
  // The result is not dereferenced here: the test wants an error, not the end of the message.
  EXPECT_FALSE(g.next(f));
}

TEST(Keys, MatchKnownEncodingsAndSignatures) {
  Keypair key = seeded_key();
  // 08 01 is field 1 with key type 1, 12 20 is field 2 with a length of 32, and the raw public key
  // follows.
  EXPECT_EQ(test::hex(key.public_key().encode_protobuf()),
            "0801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const std::string msg = "hello";
  auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  EXPECT_EQ(test::hex(sig),
            "e1a7fca94a835127885b99e2eba733d6ee5bf5dc463ed8385eb6f1dcaa1117c0"
            "f151750a10f46f5b3796a91203578f702c85c67c334b5689a516284d499f710f");
  std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  EXPECT_TRUE(key.public_key().verify(m, sig));
  // One flipped bit in the signature must be enough to make verification fail.
  sig[0] ^= 1;
  EXPECT_FALSE(key.public_key().verify(m, sig));

  auto decoded = PublicKey::decode_protobuf(key.public_key().encode_protobuf());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key.public_key());
  auto again = Keypair::decode_protobuf_private(key.encode_protobuf_private());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key.public_key());

  // An RSA key (type 0) is refused as unsupported; a short Ed25519 key as invalid.
  auto rsa = PublicKey::decode_protobuf(from_hex("080012020102"));
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().code(), Errc::unsupported);
  EXPECT_FALSE(PublicKey::decode_protobuf(from_hex("080112020102")));
  EXPECT_NE(Keypair::generate().public_key(), Keypair::generate().public_key());
}

TEST(KeysTest, PublicKeyMustBeACurvePoint) {
  // Builds the 32-byte compressed form of a point: y in little-endian order, with the sign of x in
  // the top bit of the last byte. For le(1, true) byte 0 is 01 and byte 31 is 80.
  auto le = [](std::uint64_t y, bool sign) {
    std::vector<std::uint8_t> b(32, 0);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(y >> (8 * i));
    if (sign) b[31] |= 0x80;
    return b;
  };
  struct Case {
    std::vector<std::uint8_t> raw;
    bool valid;
  };
  std::vector<std::uint8_t> above_prime(32, 0xff);
  above_prime[31] = 0x7f;  // y = 2^255 - 1, not below the field prime
  const Case cases[] = {
      {le(1, false), true},   // the neutral point (x = 0)
      {le(1, true), false},   // x = 0 cannot carry a sign
      {le(3, false), true},   // (y^2 - 1) / (d y^2 + 1) is a square
      {le(2, false), false},  // ... and here it is not
      {le(7, true), false},  {above_prime, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(PublicKey::from_bytes(c.raw)), c.valid) << test::hex(c.raw);
  // Guards the other direction: a check that is too strict would turn away freshly generated keys.
  for (int i = 0; i < 16; ++i) {
    auto k = Keypair::generate().public_key();
    EXPECT_TRUE(PublicKey::from_bytes(k.bytes())) << test::hex(k.bytes());
  }
  // An identity-hash peer id holding an off-curve key has no public key.
  auto bad = PublicKey::decode_protobuf(from_hex("08011220" + test::hex(le(2, false))));
  // The key type and the length of 32 are right in this input, so the curve check is what has to
  // refuse it.
  EXPECT_FALSE(bad);
}

TEST(PeerIdTest, TextAndBytesMatchTheStandardForm) {
  PeerId id = seeded_key().peer_id();
  EXPECT_EQ(id.to_string(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  // 00 is the identity hash and 24 its length, 36 bytes: four bytes of protobuf headers and the
  // 32-byte key. The id therefore contains the whole key, and public_key() can recover it below.
  EXPECT_EQ(test::hex(id.bytes()),
            "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  auto parsed = PeerId::parse("12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  ASSERT_TRUE(parsed->public_key());
  EXPECT_EQ(*parsed->public_key(), seeded_key().public_key());
  // A sha2-256 id (an RSA peer) parses too but carries no inline key.
  auto qm = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(qm) << qm.error().message();
  EXPECT_FALSE(qm->public_key());
  // In order: no text, a character outside the alphabet, a valid id without its last character,
  // and "z", which decodes to the single byte 57.
  for (const char* bad :
       {"", "12D3KooW0", "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS", "z"})
    EXPECT_FALSE(PeerId::parse(bad)) << bad;
}

}  // namespace
}  // namespace zelk::p2p
