/*
 * Wraps OpenSSL's one-shot digests, HMACs, key derivations, random source and AEAD ciphers in
 * functions over byte spans. The functions keep no state of their own between calls. aead_seal and
 * aead_open mirror each other: both validate key and nonce sizes, set up a fresh cipher context,
 * and agree on a layout of ciphertext followed by the tag. Key derivation by scrypt and the AEAD
 * calls report failure through Result, while a failing random source ends the process.
 */
#include "core/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace zelk::crypto {

namespace {

// Lets unique_ptr release the context on each return path; OpenSSL also clears the key material in
// it when freeing.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr std::size_t kTag = 16;

// Both ciphers take a 32-byte key, a 12-byte nonce and a 16-byte tag, so one set of size checks
// and `kTag` serve both.
const EVP_CIPHER* cipher_of(Aead alg) {
  return alg == Aead::chacha20_poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

// OpenSSL receives key and nonce as bare pointers and reads the full length the cipher expects, so
// a shorter span would be read past its end.
Result<void> check_sizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != 32) return Error("encryption key must be 32 bytes", Errc::invalid_data);
  if (nonce.size() != 12) return Error("nonce must be 12 bytes", Errc::invalid_data);
  return ok();
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out;
  unsigned len = 0;
  // The digest is written straight into the array, whose size equals the digest length.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha512 sha512(std::span<const std::uint8_t> data) {
  Sha512 out;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return hex_encode(sha256(data));
}

Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256 out;
  unsigned len = 0;
  // HMAC takes the key length as an int, hence the cast; the data length stays a size_t.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Sha512 hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha512 out;
  unsigned len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Bytes pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                         std::uint32_t iterations, std::size_t length) {
  // Sized up front because the derivation writes exactly `length` bytes into it. The sizes and the
  // iteration count are narrowed to int for OpenSSL, so they must fit one.
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                    static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha512(), static_cast<int>(length),
                    out.data());
  return out;
}

Result<Bytes> scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                     std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length) {
  Bytes out(length);
  // Memory bound of the derivation: 128 * r * (n + p + 2) bytes, plus headroom.
  const std::uint64_t maxmem = 128ull * r * (n + p + 2) + (1ull << 20);
  // OpenSSL also refuses an `n` that is not a power of two greater than 1.
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                     salt.size(), n, r, p, maxmem, out.data(), length) != 1)
    return Error("scrypt key derivation failed");
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();  // no safe fallback
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // CRYPTO_memcmp takes a single length, so unequal sizes must return first. The timing can
  // therefore reveal a length mismatch, but not where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

// The nonce is used as given, so the caller must never repeat one under the same key; both ciphers
// lose their protection if that happens.
Result<Bytes> aead_seal(Aead alg, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext) {
  ZELK_TRY(check_sizes(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The ciphertext is as long as the plaintext, so 5 bytes seal into 21, with the tag at offset 5.
  Bytes out(plaintext.size() + kTag);
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, key and nonce, associated data, plaintext, final
  // step, and the tag only after that. The chain stops at the first failure. Associated data goes
  // in with a null output, and the plaintext update then overwrites `len`, so the final step's
  // offset is right.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher_of(alg), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + plaintext.size()) !=
          1)
    return Error("encryption failed");
  return out;
}

Result<Bytes> aead_open(Aead alg, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> sealed) {
  ZELK_TRY(check_sizes(key, nonce));
  // Without this test the subtraction below would wrap. Exactly 16 bytes is valid input: a tag
  // over an empty plaintext.
  if (sealed.size() < kTag) return Error("decryption failed", Errc::invalid_data);
  const std::size_t n = sealed.size() - kTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0, fin = 0;
  // A copy is needed because the control call takes a non-const pointer and `sealed` is read-only.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  // The tag must be set before the final step, which is where it is verified. Until then the bytes
  // in `out` are unauthenticated, and a failure returns an error in their place.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher_of(alg), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return Error("decryption failed", Errc::invalid_data);
  return out;
}

}  // namespace zelk::crypto
