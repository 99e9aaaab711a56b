/*
 * Fixes the exact output of two encodings of an embedding: hex band keys from locality-sensitive
 * hashing, and base64 of the raw float bytes with a count. Both are compared with literal text, so
 * a change in the hyperplanes, the byte order or the padding shows up here. Reading back is strict
 * and accepts just the form that writing produces.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

#include "vector/embedding.h"
#include "vector/lsh.h"

namespace zelk::vector {
namespace {

// Joins the keys with spaces after checking that bands are numbered from 0 in order. EXPECT is
// used because ASSERT needs a function returning void.
std::string texts(const std::vector<BandKey>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].band, i);
    if (i) out += ' ';
    out += keys[i].text;
  }
  return out;
}

TEST(LshBandKeys, MatchTheFixedHyperplanes) {
  // Negating the one-component vector flips every bit, so each ff in the first row faces a 00 in
  // the second.
  struct Case {
    std::vector<float> v;
    const char* want;
  } cases[] = {
      {{1.0f},
       "ff 00 00 00 00 ff ff ff ff 00 00 00 00 ff ff 00 00 00 00 00 00 ff ff ff ff 00 00 00 00 ff"},
      {{-1.0f},
       "00 ff ff ff ff 00 00 00 00 ff ff ff ff 00 00 ff ff ff ff ff ff 00 00 00 00 ff ff ff ff 00"},
      {{1.0f, -2.0f},
       "01 ff 00 ff ff ff ff ff ff 00 00 ff 00 ff 07 ff ff 00 00 00 f9 00 ff 00 ff 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(lsh_band_keys(c.v, 8, 30)), c.want);
}

TEST(LshBandKeys, EmptyZeroAndNanVectors) {
  std::vector<BandKey> empty = lsh_band_keys(std::vector<float>{}, 8, 30);
  ASSERT_EQ(empty.size(), 30u);
  // With nothing to sum, each projection is zero, and zero counts as a set bit: eight ones make
  // ff.
  for (const auto& k : empty) EXPECT_EQ(k.text, "ff");
  for (const auto& k : lsh_band_keys(std::vector<float>(16, 0.0f), 8, 30)) EXPECT_EQ(k.text, "ff");
  const std::vector<float> with_nan = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  // One NaN component turns every projection into NaN, which fails any ordered comparison, so no
  // bit is set.
  for (const auto& k : lsh_band_keys(with_nan, 8, 30)) EXPECT_EQ(k.text, "00");
  EXPECT_TRUE(lsh_band_keys(std::vector<float>{1.0f}, 8, 0).empty());
  // Wider bands pad to ceil(bits / 4) digits.
  EXPECT_EQ(lsh_band_keys(std::vector<float>{}, 10, 1).front().text, "3ff");
}

TEST(LshBandKeys, SameKeysOnEveryCall) {
  std::vector<float> v(1024);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f);
  EXPECT_EQ(lsh_band_keys(v, 8, 30), lsh_band_keys(v, 8, 30));
}

TEST(EmbeddingToBase64, ExactBytesAndCanonicalReading) {
  EXPECT_FALSE(embedding_to_base64({}, std::string("m")));
  const std::vector<float> one = {1.0f};
  auto a = embedding_to_base64(one, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->b, "AACAPw==");  // 00 00 80 3F
  EXPECT_EQ(a->n, 1u);
  EXPECT_FALSE(a->m);
  const std::vector<float> two = {1.0f, -2.0f};
  auto b = embedding_to_base64(two, std::string("v1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->b, "AACAPwAAAMA=");  // 00 00 80 3F 00 00 00 C0
  EXPECT_EQ(b->n, 2u);
  EXPECT_EQ(b->m, "v1");
  EXPECT_EQ(decode_serialized(*b), two);

  // Bit patterns are copied exactly, negative zero and NaN payloads included.
  const std::vector<float> odd = {-0.0f, std::bit_cast<float>(0x7FC01234u)};
  auto c = embedding_to_base64(odd, std::nullopt);
  auto back = decode_serialized(*c);
  ASSERT_TRUE(back);
  // Bits are compared, not floats: NaN never equals itself, and -0.0 equals 0.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[0]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[1]), 0x7FC01234u);

  // In order: too few bytes for the count, missing padding, non-zero bits in the unused tail of
  // the last character, a character outside the alphabet, and eight bytes where one float needs
  // four.
  struct Bad {
    std::string b;
    std::uint64_t n;
  } bad[] = {{"AACAPw==", 2}, {"AACAPw", 1}, {"AACAPx==", 1}, {"AAC*Pw==", 1}, {"AACAPwAAAMA=", 1}};
  for (const auto& x : bad)
    EXPECT_FALSE(decode_serialized({x.b, x.n, std::nullopt})) << x.b << " n=" << x.n;
}

}  // namespace
}  // namespace zelk::vector
