#pragma once

#include <filesystem>
#include <string>

#include "codec/declare.h"
#include "core/result.h"
#include "p2p/keys.h"

// The node key files of the daemon (node-key.json) and of a bootstrap node
// (bootstrap-key.json): one Ed25519 key pair kept as {"key": base64 of the 32-byte secret
// seed followed by the 32-byte public key}, written with mode 600.
namespace zelk::daemon {

struct KeyFile {
  std::string key;
};
ZELK_CODEC(KeyFile);

// The error texts of one kind of key file.
struct KeyFileTexts {
  std::string parse;         // context of a file that does not read as a KeyFile
  std::string base64;        // context of a key that is not base64
  std::string wrong_length;  // message with one "{}" for the decoded length
};
const KeyFileTexts& node_key_texts();
const KeyFileTexts& bootstrap_key_texts();

// Reads the key pair of an existing file: "read <path>", then the texts' failures, then
// "decode ed25519: ..." when the public half does not belong to the secret half.
Result<p2p::Keypair> read_key_file(const std::filesystem::path& path, const KeyFileTexts& texts);

// The 64 bytes of the pair as the file keeps them.
std::string key_file_text(const p2p::Keypair& keypair);

// Generates a key pair and writes it to `path` (creating missing parents) through the
// atomic private writer, so the secret is never readable by others; fails with
// "write <path>" when it cannot be written.
Result<p2p::Keypair> create_key_file(const std::filesystem::path& path);

// read_key_file when the file exists, else create_key_file.
Result<p2p::Keypair> load_or_create_key_file(const std::filesystem::path& path,
                                             const KeyFileTexts& texts);

}  // namespace zelk::daemon
