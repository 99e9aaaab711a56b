/*
 * Known answers and failure cases pin how an owner key becomes text: the short zelk1 fingerprint
 * of a public key, and the base64 form of a whole keypair. Fingerprints accept 32 bytes of
 * whatever content, while keypair text must decode to a seed and a public half that belong
 * together. The last test covers where the state directory lies for different values of HOME.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "support/scoped_env.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"
#include "identity/test_keys.h"
#include "identity/zelk_dir.h"

namespace zelk::identity {
namespace {

Bytes counter_key(std::uint64_t n) {  // 32 bytes: n big-endian
  Bytes b(32);
  // The number fills the last eight bytes, lowest byte last: 98 puts 0x62 in b[31], and 97269
  // (0x17bf5) puts 0xf5, 0x7b and 0x01 in b[31], b[30] and b[29].
  for (int i = 0; i < 8; ++i) b[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

TEST(Fingerprint, KnownValuesAndLeadingZeros) {
  EXPECT_EQ(*owner::fingerprint(
                *hex_decode("a4b2856bfec510abab89753fac1ac0e1112364e7d250545963f135f2a33188ed")),
            "zelk1jFXZ3BdYGeSzSDSTthK1dEjxuz9");
  // Keys whose digests start with one and two zero bytes.
  EXPECT_EQ(*owner::fingerprint(counter_key(98)), "zelk1145dfDymjoYnHXqXmd97LpmRqCf");
  // After the zelk1 prefix, each leading zero byte of the digest appears as an extra 1: one for 98
  // (145d...), two here (11A1...).
  EXPECT_EQ(*owner::fingerprint(counter_key(97269)), "zelk111A1wwnpRtfs3RtYWjwDHkK29R6");
  // Any 32 bytes have one; no point check.
  EXPECT_TRUE(owner::fingerprint(Bytes(32, 0xff)));
}

TEST(Fingerprint, WrongLength) {
  // Empty input, then one byte short and one byte long.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto fp = owner::fingerprint(Bytes(n));
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().message(),
              "[owner] expected 32-byte Ed25519 pubkey, got " + std::to_string(n));
  }
}

TEST(KeyText, RoundTripsWithSameKeyAndFingerprint) {
  auto key = p2p::Keypair::generate();
  const std::string text = owner_keys::key_text(key);
  // 64 bytes are 21 groups of three plus one byte: 84 characters, then four more that end in two
  // padding signs.
  EXPECT_EQ(text.size(), 88u);
  EXPECT_TRUE(text.ends_with("=="));
  auto back = owner_keys::keypair_from_base64(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_key(), key.public_key());
  EXPECT_EQ(owner::fingerprint(back->public_key()), owner::fingerprint(key.public_key()));
}

TEST(KeyText, Failures) {
  auto key = p2p::Keypair::generate();
  const std::string text = owner_keys::key_text(key);
  const auto seed = key.seed();
  const Bytes mismatched = test_keys::with_foreign_public_half(key);
  Bytes off_curve(seed.begin(), seed.end());
  // A y coordinate of 2 has no x on the curve.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  // Seed plus 32 bytes makes the expected 64, so this input passes the length check and fails at
  // the key itself.
  off_curve.insert(off_curve.end(), not_a_point.begin(), not_a_point.end());

  struct Case {
    std::string text, error;
  };
  // Length is judged after decoding, so a bare seed reports 32. Cutting the text to 86 characters
  // removes just the padding, which shows that padding is required; a leading space is not trimmed
  // either.
  for (const Case& c : {
           Case{"", "[owner_keys] expected 64-byte raw ed25519, got 0"},
           Case{base64_encode(seed), "[owner_keys] expected 64-byte raw ed25519, got 32"},
           Case{text.substr(0, 86),
                "[owner_keys] base64 decode: not strict padded standard base64"},
           Case{" " + text, "[owner_keys] base64 decode: not strict padded standard base64"},
           Case{base64_encode(mismatched),
                "[owner_keys] decode ed25519: public half does not belong to the secret key"},
       }) {
    auto r = owner_keys::keypair_from_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A public half that is no curve point is refused too.
  auto r = owner_keys::keypair_from_base64(base64_encode(off_curve));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("[owner_keys] decode ed25519: "));
}

TEST(IdentityDir, HomeOrTmp) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  // Set to a path that no case expects, which proves that USERPROFILE is not used as a fallback.
  test::ScopedEnv profile("USERPROFILE", "/users/bo");
  // An empty HOME differs from an unset one: empty gives a relative .zelk, unset falls back to
  // /tmp.
  for (const Case& c : {Case{"/home/ann", "/home/ann/.zelk"}, Case{"/home/ann/", "/home/ann/.zelk"},
                        Case{"", ".zelk"}, Case{std::nullopt, "/tmp/.zelk"}}) {
    test::ScopedEnv home("HOME", c.home);
    // Compared as raw strings because path equality ignores doubled separators and would let
    // /home/ann//.zelk pass.
    EXPECT_EQ(zelk_dir().native(), c.expected);
  }
}

}  // namespace
}  // namespace zelk::identity
