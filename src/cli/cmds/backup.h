#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/encoding.h"
#include "core/result.h"

// The passphrase-sealed backup of the state directory's identity and settings files, and
// the two commands that write and restore it (`backup-export` / `backup all export` and
// `backup-import` / `backup all import`).
//
// File: magic "ZELK\0BK", version byte 1, 32-byte scrypt salt, 12-byte AES-256-GCM nonce,
// the sealed JSON envelope and its 16-byte tag. scrypt runs with N = 2^17, r = 8, p = 1.
namespace zelk::cli::cmds::backup {

inline constexpr std::array<std::uint8_t, 7> kBackupMagic = {0x5A, 0x45, 0x4C, 0x4B,
                                                             0x00, 0x42, 0x4B};
inline constexpr std::uint8_t kBackupVersion = 1;

// The state-directory files a backup can carry, in the order export looks for them.
inline constexpr std::array<std::string_view, 6> kBackupFiles = {
    "agent.json", "owner.json", "trust.json", "reputation.json", "peers.json", "config.json"};

// The sealed plaintext: compact JSON, members in this order, files sorted by name.
struct BackupEnvelope {
  std::uint8_t version = 1;
  std::string exported_at;
  std::string hostname;
  std::map<std::string, std::string> files;

  friend bool operator==(const BackupEnvelope&, const BackupEnvelope&) = default;
};
ZELK_CODEC(BackupEnvelope);

// Seals the envelope text under the passphrase with a fresh salt and nonce.
Result<Bytes> seal_backup(std::string_view passphrase, std::string_view envelope_json);

// Opens a backup file. Failures: "backup file is too short or truncated", "not a zelk
// backup file (magic mismatch)", "unsupported backup format version: N (this CLI supports
// 1)", the decrypt-failed text (wrong passphrase and damage look the same), and
// "parse envelope JSON: ...".
Result<BackupEnvelope> open_backup(std::string_view passphrase, std::span<const std::uint8_t> file);

// Asks on the controlling terminal with echo off; the answer is trimmed. Failures carry the
// context "read password".
Result<std::string> read_password(std::string_view prompt);

// Where a passphrase comes from: the command line (visible to other users, so warned
// about), a file ("-" for standard input; one trailing line break is dropped), or the
// terminal prompt when neither is given.
struct PassphraseSource {
  std::optional<std::string> argv;
  std::optional<std::string> file;
};

struct ExportOptions {
  std::optional<std::string> out;
  PassphraseSource passphrase;
};
struct ImportOptions {
  std::string path;
  PassphraseSource passphrase;
  bool force = false;
};

// The commands; the value is the exit status of an early end (0 success or a declined
// overwrite, 1 a refused input, 2 a passphrase needed without a terminal). An error is
// printed by the dispatcher with status 1.
Result<int> export_(const ExportOptions& options);
Result<int> import(const ImportOptions& options);

}  // namespace zelk::cli::cmds::backup
