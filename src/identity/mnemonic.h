#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "p2p/keys.h"

// Keys made reproducible from a recovery phrase: a BIP-39 mnemonic (English word list) and
// an optional passphrase give a seed, and SLIP-10 derives an Ed25519 key from the seed
// along an all-hardened path. Failure texts never contain the phrase or the passphrase.
namespace zelk::identity::mnemonic {

// The path along which owner and agent keys are derived unless another is given.
inline constexpr std::string_view kDefaultPath = "m/44'/9999'/0'/0'/0'";

using Seed = std::array<std::uint8_t, 64>;

// The key pair for a mnemonic, a passphrase (none counts as empty) and a derivation path.
// Failures: "[mnemonic] invalid mnemonic (wrong word or bad checksum)", then the path's:
// "[mnemonic] derivation path must start with "m": <path>", "[mnemonic] Ed25519 SLIP-10
// only supports hardened derivation, got "<level>" — append '", "[mnemonic] invalid path
// segment: <level>", "[mnemonic] invalid path segment (>= 2^31): <level>".
Result<p2p::Keypair> keypair_from_mnemonic(std::string_view mnemonic, std::string_view path,
                                           std::optional<std::string_view> passphrase);

// The steps of the above. The seed is secret: wipe it after use.
Result<Seed> seed_from_mnemonic(std::string_view mnemonic,
                                std::optional<std::string_view> passphrase);
Result<p2p::Keypair> keypair_from_seed(std::span<const std::uint8_t> seed, std::string_view path);

// The mnemonic that writes down entropy of 16, 20, 24, 28 or 32 bytes (12 to 24 words),
// words separated by single spaces: how a new key's recovery phrase is made.
Result<std::string> mnemonic_from_entropy(std::span<const std::uint8_t> entropy);

}  // namespace zelk::identity::mnemonic
