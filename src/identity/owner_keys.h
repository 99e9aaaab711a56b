#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"
#include "p2p/keys.h"

// The owner key file (owner.json) and the key texts that key files hold.
namespace zelk::identity::owner_keys {

// A sub-key that signs, or may sign, for the owner.
struct OwnerSubKey {
  std::string fingerprint;
  std::string private_key_base64;  // key text: base64 of secret and public half
  std::string created_at;          // RFC 3339, kept as written
  std::optional<std::string> derivation_path;
  std::optional<std::string> label;

  friend bool operator==(const OwnerSubKey&, const OwnerSubKey&) = default;
};
ZELK_CODEC(OwnerSubKey);

// A sub-key taken out of use.
struct RetiredKey {
  std::string fingerprint;
  std::string retired_at;
  std::string reason;  // "rotated" or "revoked"
  std::optional<std::string> replaced_by;

  friend bool operator==(const RetiredKey&, const RetiredKey&) = default;
};
ZELK_CODEC(RetiredKey);

// owner.json in its current form (version 3): the permanent owner id (the fingerprint of
// the first key), the active sub-key, a standby and the retired ones.
struct OwnerKeyFile {
  static constexpr std::uint8_t kVersion = 3;

  std::uint8_t version = kVersion;
  std::string owner_id;
  OwnerSubKey active;
  std::optional<OwnerSubKey> backup;
  std::vector<RetiredKey> history;

  // Reads the file. A file in the older single-key form (a key file of version 0 to 2
  // without "ownerId") is converted, written back in the current form, and returned.
  static Result<OwnerKeyFile> load(const std::filesystem::path& path);
  // Writes the file with mode 600, replacing it atomically, and narrows its directory to
  // the owner.
  Result<void> save(const std::filesystem::path& path) const;

  friend bool operator==(const OwnerKeyFile&, const OwnerKeyFile&) = default;
};
ZELK_CODEC(OwnerKeyFile);

// The key text of a key pair: padded standard base64 of the 32-byte secret followed by the
// 32-byte public key (88 characters).
std::string key_text(const p2p::Keypair& key);

// A key pair from its 64 raw bytes (secret, then public half). Fails unless the public
// half is a curve point and is the public key of the secret half; the message describes
// which, never the key.
Result<p2p::Keypair> keypair_from_raw(std::span<const std::uint8_t> raw);

// A key pair from its key text, strictly decoded. Failures: "[owner_keys] base64 decode:
// ...", "[owner_keys] expected 64-byte raw ed25519, got N", "[owner_keys] decode ed25519:
// ...".
Result<p2p::Keypair> keypair_from_base64(std::string_view text);

}  // namespace zelk::identity::owner_keys
