#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"
#include "p2p/keys.h"

// One Ed25519 key pair in a small JSON file: the agent identity (agent.json), and the owner
// key in the single-key form that `init` and `import` write.
namespace zelk::identity::keystore {

struct KeyFile {
  std::uint8_t version = 0;        // 2 with a derivation path, 1 without
  std::string key_type;            // "Ed25519"
  std::string private_key_base64;  // key text of the key pair
  std::string peer_id;             // peer id text of the public half
  std::string created_at;          // RFC 3339 UTC, "+00:00"
  std::optional<std::string> label;
  std::optional<std::string> derivation_path;

  friend bool operator==(const KeyFile&, const KeyFile&) = default;
};
ZELK_CODEC(KeyFile);

inline constexpr std::string_view kKeyType = "Ed25519";
// What load_redacted shows in place of the key text.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Writes the key pair to `path` (mode 600, replacing any file there atomically; the
// directory is created and narrowed to its owner) and returns the file as written. Logs
// where it went unless `quiet`.
Result<KeyFile> save_key_file(const p2p::Keypair& key, const std::filesystem::path& path,
                              const std::optional<std::string>& label,
                              const std::optional<std::string>& derivation_path, bool quiet);

// Reads a key file and proves it consistent: version 1 or 2, key type "Ed25519", a 64-byte
// key whose halves belong together, and the peer id it derives.
Result<p2p::Keypair> load_key_file(const std::filesystem::path& path);

// Reads a key file for display, unchecked, with its key text replaced by "[REDACTED]".
Result<KeyFile> load_redacted(const std::filesystem::path& path);

struct ImportOptions {
  std::optional<std::filesystem::path> path;   // default: agent.json in the state directory
  std::optional<std::string> derivation_path;  // default: mnemonic::kDefaultPath
  std::optional<std::string> passphrase;
  std::optional<std::string> label;
  bool quiet = false;
};

struct Imported {
  p2p::Keypair key;
  KeyFile file;
};

// Derives the key pair of a mnemonic and writes it as a key file (version 2).
Result<Imported> import_from_mnemonic(std::string_view mnemonic, const ImportOptions& options);

}  // namespace zelk::identity::keystore
