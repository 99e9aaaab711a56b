/*
 * Checks text encodings, digests, random bytes and authenticated encryption through their public
 * functions. The encodings are compared with fixed texts in both directions and then given
 * malformed input, and the digests are compared with known values. The random draws are compared
 * with each other across sizes, threads and a fork, since their values cannot be predicted. For
 * encryption, the output of sealing is fed to opening, first unchanged and then with one input
 * altered at a time.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/random_pool.h"

namespace zelk {
namespace {

TEST(Encoding, Base64FormsRoundTripAndRejectMalformedText) {
  struct Case {
    std::string raw, std_text, url_text;
  };
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, which are + / 8 in the standard
  // alphabet and - _ 8 in the URL one. This pair therefore covers both characters in which the
  // alphabets differ.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.raw)), c.std_text);
    EXPECT_EQ(base64url_encode(as_bytes(c.raw)), c.url_text);
    auto d = base64_decode(c.std_text);
    ASSERT_TRUE(d);
    EXPECT_EQ(as_text(*d), c.raw);
    auto u = base64url_decode(c.url_text);
    ASSERT_TRUE(u);
    EXPECT_EQ(as_text(*u), c.raw);
  }
  // Zh== has the right length and padding, but h is 33, binary 100001, and its low four bits
  // belong to no byte. Accepting it would give "f" a second spelling beside Zg==. The others lack
  // padding, use the URL alphabet or end in a line break.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "-_8=", "Zm9v\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_FALSE(base64url_decode("+/8"));
}

TEST(Encoding, Hex) {
  const std::uint8_t raw[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(raw), "00abff");
  // Decoding takes both cases of letters, while encoding writes lower case. An odd number of
  // digits is refused.
  auto back = hex_decode("00ABff");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(raw, raw + 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Encoding, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // A space becomes %20, not +, and a literal + is encoded as well.
  EXPECT_EQ(percent_encode("a b&c=d/e?+%"), "a%20b%26c%3Dd%2Fe%3F%2B%25");
  // Encoding works byte by byte, so one two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(percent_encode("\xc3\xa9\x7f"), "%C3%A9%7F");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(Encoding, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("", '/'), V{""});
  // Five separators give six pieces, including the empty ones at both ends and between the double
  // slash.
  EXPECT_EQ(split("/ip4/1.2.3.4//tcp/", '/'), (V{"", "ip4", "1.2.3.4", "", "tcp", ""}));
  EXPECT_EQ(split("plain", '/'), V{"plain"});
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto mac =
      crypto::hmac_sha256(as_bytes("key"), as_bytes("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(hex_encode(mac), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// The pooled draws: never the same bytes twice (across pool refills, sizes around the pool's
// limits and threads), and a forked child does not repeat what its parent draws next.
TEST(Crypto, PooledRandomBytesAreNeverHandedOutTwice) {
  std::set<Bytes> seen;
  for (std::size_t size : {1u, 16u, 32u, 127u, 128u, 129u, 600u})
    for (int i = 0; i < 200; ++i) {
      Bytes b(size);
      crypto::fill_random_pooled(b);
      // Short draws still move the pool along but are not compared: among 200 single bytes, with
      // 256 possible values, repeats are expected by chance.
      if (size >= 16) {
        EXPECT_TRUE(seen.insert(b).second) << "size " << size << " draw " << i;
      }
    }
  Bytes here(16), there(16);
  crypto::fill_random_pooled(here);
  // The join ends the other thread's write to there before it is compared.
  std::thread([&] { crypto::fill_random_pooled(there); }).join();
  EXPECT_NE(here, there);

  // The parent's pool holds bytes now; the child must not hand out the same ones.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not go on to run the rest of the tests, and its
  // status tells whether the bytes were written.
  if (pid == 0) {
    std::array<std::uint8_t, 16> drawn{};
    crypto::fill_random_pooled(drawn);
    const bool written = ::write(fds[1], drawn.data(), drawn.size()) == 16;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 16> parent{}, child{};
  // Drawn after the fork, so parent and child both start from the pool as it was at that moment.
  crypto::fill_random_pooled(parent);
  // The parent's write end is closed by now, so a child that dies without writing makes this read
  // return 0 instead of blocking.
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
}

TEST(Crypto, AeadDetectsEveryAlteration) {
  for (auto alg : {crypto::Aead::chacha20_poly1305, crypto::Aead::aes_256_gcm}) {
    Bytes key = crypto::random_bytes(32), nonce = crypto::random_bytes(12);
    auto sealed = crypto::aead_seal(alg, key, nonce, as_bytes("hdr"), as_bytes("secret text"));
    ASSERT_TRUE(sealed);
    auto opened = crypto::aead_open(alg, key, nonce, as_bytes("hdr"), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), "secret text");

    Bytes tampered = *sealed;
    tampered[0] ^= 1;
    EXPECT_FALSE(crypto::aead_open(alg, key, nonce, as_bytes("hdr"), tampered));
    // The header is not encrypted, yet it is authenticated, so a change of case alone must make
    // opening fail.
    EXPECT_FALSE(crypto::aead_open(alg, key, nonce, as_bytes("HDR"), *sealed));
    Bytes other_key = crypto::random_bytes(32);
    EXPECT_FALSE(crypto::aead_open(alg, other_key, nonce, as_bytes("hdr"), *sealed));
    // Five bytes are fewer than the 16-byte tag of either algorithm, so the length has to be
    // checked before the tag is split off.
    EXPECT_FALSE(crypto::aead_open(alg, key, nonce, as_bytes("hdr"), std::span(*sealed).first(5)));
  }
}

}  // namespace
}  // namespace zelk
