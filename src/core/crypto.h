#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

// Hashes, MACs, key derivation, random bytes and authenticated encryption (OpenSSL).
// Ed25519 key pairs and peer ids live with the peer-to-peer stack (p2p/keys.h).
namespace zelk::crypto {

using Sha256 = std::array<std::uint8_t, 32>;
using Sha512 = std::array<std::uint8_t, 64>;

Sha256 sha256(std::span<const std::uint8_t> data);
Sha512 sha512(std::span<const std::uint8_t> data);
// The SHA-256 digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);

Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha512 hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

Bytes pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                         std::uint32_t iterations, std::size_t length);
Result<Bytes> scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                     std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length);

// Bytes from the operating system's random source.
Bytes random_bytes(std::size_t n);
void fill_random(std::span<std::uint8_t> out);

// Equality that takes the same time wherever the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites secret bytes with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> secret);
inline void wipe(std::string& secret) {
  wipe({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()});
}

enum class Aead { chacha20_poly1305, aes_256_gcm };

// Authenticated encryption with a 32-byte key and a 12-byte nonce; the 16-byte tag is
// appended to the ciphertext. open() fails (without saying why) when anything was altered.
Result<Bytes> aead_seal(Aead alg, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext);
Result<Bytes> aead_open(Aead alg, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> sealed);

}  // namespace zelk::crypto
