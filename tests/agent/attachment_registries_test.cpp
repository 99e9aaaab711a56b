/*
 * Checks how attachments are opened, handed over and described: decrypting a payload, redeeming
 * file tokens, taking pending attachments and caching capability schemas. Tokens in both
 * registries work once, so the tests use them a second time and expect a miss. The decryption test
 * relies on an outside program to seal its data and needs python3 with the cryptography package
 * installed. The schema cache is aged through a test hook, so its time limit is reached without
 * waiting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/attachment_decrypt.h"
#include "agent/file_token_registry.h"
#include "agent/node.h"
#include "agent/pending_attachments.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::agent {
namespace {

using attachment_decrypt::decrypt_reference_payload;
using attachment_decrypt::PayloadDecryptError;

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string, not an
// error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Both arguments are base64 text. The associated data and the sender key are left unset, and tests
// that need them fill them in afterwards.
protocol::AttachmentEncryption header(std::string key, std::string nonce) {
  protocol::AttachmentEncryption h;
  h.algorithm = protocol::EncryptionAlgorithm(protocol::EncryptionAlgorithm::Code::aes_256_gcm);
  h.wrapped_key = std::move(key);
  h.nonce = std::move(nonce);
  return h;
}

TEST(AttachmentDecrypt, OpensWhatPythonCryptographySealed) {
  test::TempDir dir;
  // An independent sealer: python3-cryptography's AES-GCM, empty associated data.
  auto sealed = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import base64,os,sys\n"
       "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
       "d=sys.argv[1]; plain=os.urandom(200000); key=AESGCM.generate_key(bit_length=256)\n"
       "nonce=os.urandom(12)\n"
       "open(d+'/plain','wb').write(plain)\n"
       "open(d+'/payload','wb').write(AESGCM(key).encrypt(nonce, plain, None))\n"
       "open(d+'/key','w').write(base64.b64encode(key).decode())\n"
       "open(d+'/nonce','w').write(base64.b64encode(nonce).decode())\n",
       dir.path().string()});
  // Stopping here matters, since missing files would otherwise be read as empty strings and the
  // decryption would fail for a misleading reason.
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  // encrypt appends the 16-byte GCM tag to the ciphertext, so 200000 bytes of plaintext make a
  // payload of 200016 bytes.
  const std::string payload = slurp(dir / "payload");
  const std::string plain = slurp(dir / "plain");
  auto h = header(slurp(dir / "key"), slurp(dir / "nonce"));
  // The span borrows from payload, which must stay alive and unchanged while it is used; the
  // damaged variants below are therefore separate strings.
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto opened = decrypt_reference_payload(bytes, h);
  // The streamed std::get is evaluated only when the assertion fails, so it doesn't throw when the
  // variant holds the plaintext.
  ASSERT_TRUE(std::holds_alternative<Bytes>(opened))
      << std::get<PayloadDecryptError>(opened).text();
  const Bytes& got = std::get<Bytes>(opened);
  EXPECT_EQ(std::string(got.begin(), got.end()), plain);

  // An aad that is not base64 counts as empty: still opens.
  h.aad = "not base64!";
  EXPECT_TRUE(std::holds_alternative<Bytes>(decrypt_reference_payload(bytes, h)));
  // The cases below copy this header, so the bad value is removed first to leave each with just
  // the fault it sets up.
  h.aad.reset();

  // Every fault names its step; a changed bit never yields plaintext.
  std::string flipped = payload;
  flipped[100] ^= 1;
  struct Case {
    protocol::AttachmentEncryption h;
    std::string payload;
    std::string text;
  };
  auto chacha = h;
  chacha.algorithm =
      protocol::EncryptionAlgorithm(protocol::EncryptionAlgorithm::Code::chacha20_poly1305);
  auto owner = h;
  owner.sender_x25519_public = "";
  auto short_key = h;
  // Both key and nonce have the wrong size here, and the expected text names the key, which shows
  // that the key is checked first. The next header has a good key, so its nonce error comes to
  // light.
  short_key.wrapped_key = base64_encode(crypto::random_bytes(16));
  short_key.nonce = base64_encode(crypto::random_bytes(16));
  auto long_nonce = h;
  long_nonce.nonce = base64_encode(crypto::random_bytes(16));
  // 15 bytes are too few to hold even the 16-byte tag. That gives the same text as a flipped bit,
  // so a truncated payload can't be told from an altered one by the message.
  const Case cases[] = {
      {h, flipped, "aes-256-gcm decrypt: aead::Error"},
      {h, payload.substr(0, 15), "aes-256-gcm decrypt: aead::Error"},
      {chacha, payload,
       "unsupported: ChaCha20Poly1305 not implemented alpha.64; reserved alpha.65+"},
      {owner, payload, "unsupported: owner-cert X25519 unwrap mode reserved for alpha.65+"},
      {short_key, payload, "key decode: AES-256 key must be 32 bytes, got 16"},
      {long_nonce, payload, "nonce decode: GCM nonce must be 12 bytes, got 16"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_reference_payload(
        std::span(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size()), c.h);
    ASSERT_TRUE(std::holds_alternative<PayloadDecryptError>(r)) << c.text;
    EXPECT_EQ(std::get<PayloadDecryptError>(r).text(), c.text);
  }
}

TEST(FileTokens, RateIsPerCapAndASecondRedeemIsUnknown) {
  file_token_registry::FileTokenRegistry tokens(std::chrono::seconds(300), 1'000'000);
  // Sixty mints fill the one-minute window of cap-a, so the next one is refused. The assertion
  // sits inside the loop to stop at the first early refusal.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(tokens.mint(Bytes{1}, "peer", "cap-a"));
  auto refused = tokens.mint(Bytes{1}, "peer", "cap-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "E_RATE_LIMITED: cap 'cap-a' minted 60 tokens in last 60s (cap=60/min)");
  // Another cap has its own window.
  auto minted = tokens.mint(Bytes{1, 2, 3}, "peer", "cap-b");
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->token.size(), 12u);

  // A redeem by the wrong peer is refused without using up the token, as the successful redeem by
  // the right peer afterwards proves.
  auto mismatch = tokens.redeem(minted->token, "other");
  ASSERT_TRUE(std::holds_alternative<protocol::FileTokenError>(mismatch));
  EXPECT_EQ(std::get<protocol::FileTokenError>(mismatch).kind,
            protocol::FileTokenError::Kind::peer_mismatch);
  auto first = tokens.redeem(minted->token, "peer");
  ASSERT_TRUE(std::holds_alternative<file_token_registry::FileTokenEntry>(first));
  EXPECT_EQ(std::get<file_token_registry::FileTokenEntry>(first).cap_id, "cap-b");
  // A spent token is reported as unknown, just like one that was never issued.
  auto second = tokens.redeem(minted->token, "peer");
  ASSERT_TRUE(std::holds_alternative<protocol::FileTokenError>(second));
  EXPECT_EQ(std::get<protocol::FileTokenError>(second).kind,
            protocol::FileTokenError::Kind::unknown_token);
}

TEST(PendingAttachments, InsertShowsTheSummaryAndASecondTakeFindsNothing) {
  pending_attachments::PendingAttachments pending(filters::Ttl{3600, 0});
  // The content decodes to the five bytes of "hello", and the summary's size is that decoded
  // length, not the eight characters of base64.
  auto shown =
      pending.insert(protocol::InlineAttachment{"a.txt", "text/plain", "aGVsbG8="}, "req-1");
  // The token is generated by insert, so it has to be read from the summary before the whole
  // object can be compared.
  const std::string token = shown["token"];
  EXPECT_EQ(token.size(), 8u);
  EXPECT_EQ(shown, nlohmann::json({{"kind", "inline"},
                                   {"mimeType", "text/plain"},
                                   {"name", "a.txt"},
                                   {"requestId", "req-1"},
                                   {"size", 5},
                                   {"token", token}}));
  // Content that doesn't decode still yields a summary, with size 0, instead of an error.
  auto bad = pending.insert(protocol::InlineAttachment{"b", "t/p", "not base64!"}, "r");
  EXPECT_EQ(bad["size"], 0);
  EXPECT_TRUE(pending.take(token));
  EXPECT_FALSE(pending.take(token));
}

TEST(SchemaCache, TimeLimitAndRoomMaking) {
  node::SchemaCache cache(16);
  protocol::CapabilityDescriptor d;
  d.id = "c";
  cache.store("P", "c", d);
  // Ageing adds up: 299 seconds is still a hit, and 2 more make 301, past the limit. The hit in
  // between did not renew the entry, or the second lookup would have succeeded.
  cache.age_for_tests("P", "c", std::chrono::seconds(299));
  EXPECT_TRUE(cache.get("P", "c"));
  EXPECT_EQ(cache.hits(), 1u);
  cache.age_for_tests("P", "c", std::chrono::seconds(2));
  EXPECT_FALSE(cache.get("P", "c"));
  // Finding an expired entry counts as both an eviction and a miss, and the lookup itself removes
  // the entry.
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.size(), 0u);

  for (int i = 0; i < 16; ++i) {
    cache.store("P", "cap" + std::to_string(i), d);
    // Ages run from 100 seconds for cap0 down to 85 for cap15, which gives a definite order of
    // eviction while keeping the entries well within the time limit.
    cache.age_for_tests("P", "cap" + std::to_string(i), std::chrono::seconds(100 - i));
  }
  cache.store("P", "new", d);  // the two oldest (cap0, cap1) make room
  // The cache was full at 16; two entries leave and one arrives, so 16 - 2 + 1 = 15.
  EXPECT_EQ(cache.size(), 15u);
  EXPECT_FALSE(cache.get("P", "cap0"));
  EXPECT_FALSE(cache.get("P", "cap1"));
  EXPECT_TRUE(cache.get("P", "cap2"));
  // Invalidating a key that isn't cached leaves the counter alone, so it reflects entries really
  // dropped.
  cache.invalidate("P", "absent");
  EXPECT_EQ(cache.invalidations(), 0u);
}

}  // namespace
}  // namespace zelk::agent
