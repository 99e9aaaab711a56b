/*
 * Stores an Ed25519 keypair as a JSON file and loads it back, checking that the file agrees with
 * the key inside it. save_key_file writes the file, load_key_file reads and checks it through
 * check_key_file, and load_redacted gives its details without the secret. import_from_mnemonic
 * derives a key from words and saves it the same way. Temporary buffers holding the secret are
 * wiped as soon as they have been used.
 */
#include "identity/keystore.h"

#include "codec/codec.h"
#include "core/crypto.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "identity/mnemonic.h"
#include "identity/owner_keys.h"
#include "identity/zelk_dir.h"
#include "p2p/peer_id.h"

namespace zelk::identity::keystore {

using codec::field;
namespace fs = std::filesystem;

ZELK_DEFINE_STRUCT(KeyFile, "KeyFile", field("version", &KeyFile::version),
                   field("keyType", &KeyFile::key_type),
                   field("privateKeyBase64", &KeyFile::private_key_base64),
                   field("peerId", &KeyFile::peer_id), field("createdAt", &KeyFile::created_at),
                   field("label", &KeyFile::label),
                   field("derivationPath", &KeyFile::derivation_path));

namespace {

constexpr std::string_view kLogTarget = "zelk_identity::keystore";

// Reads and parses without checking the contents. The file text is wiped whether or not parsing
// worked, but the returned record still holds the encoded private key, which the caller must
// clear.
Result<KeyFile> read_key_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).error();
  auto file = codec::from_json<KeyFile>(*text);
  crypto::wipe(*text);
  return file;
}

// Checks run from cheap to costly: version, key type, base64, length, then the key itself. The
// secret is decoded only once the file's format is known to be supported.
Result<p2p::Keypair> check_key_file(const KeyFile& file) {
  if (file.version != 1 && file.version != 2)
    return Error("[keystore] unsupported key file version: " + std::to_string(file.version),
                 Errc::unsupported);
  if (file.key_type != kKeyType)
    return Error("[keystore] unsupported key type: " + file.key_type, Errc::unsupported);
  auto raw = base64_decode(file.private_key_base64);
  if (!raw)
    return Error("not strict padded standard base64", Errc::invalid_data).context("base64 decode");
  const std::size_t length = raw->size();
  if (length != 64) {
    crypto::wipe(*raw);
    return Error("[keystore] expected 64-byte raw ed25519 keypair, got " + std::to_string(length),
                 Errc::invalid_data);
  }
  auto key = owner_keys::keypair_from_raw(*raw);
  // Wiped before the result is looked at, so the failure path clears it as well.
  crypto::wipe(*raw);
  if (!key) return Error("[keystore] decode ed25519: " + key.error().message(), Errc::invalid_data);
  // The peer id is computed again from the key, so a file whose id was edited or copied from
  // another key is rejected.
  const std::string derived = key->peer_id().to_string();
  if (derived != file.peer_id)
    return Error(
        "[keystore] peerId mismatch: file says " + file.peer_id + ", but key derives " + derived,
        Errc::invalid_data);
  return key;
}

}  // namespace

Result<KeyFile> save_key_file(const p2p::Keypair& key, const fs::path& path,
                              const std::optional<std::string>& label,
                              const std::optional<std::string>& derivation_path, bool quiet) {
  KeyFile file;
  // Version 2 marks a key with a derivation path; a key without one is written as version 1.
  file.version = derivation_path ? 2 : 1;
  file.key_type = kKeyType;
  file.private_key_base64 = owner_keys::key_text(key);
  file.peer_id = key.peer_id().to_string();
  file.created_at = format_rfc3339(now_utc(), /*offset_suffix=*/true);
  file.label = label;
  file.derivation_path = derivation_path;

  ZELK_TRY(ensure_private_parent(path));
  std::string text = codec::to_json_pretty(file);
  text += '\n';
  auto written = write_file_atomic(path, text, FileMode::private_);
  // Comes before the error check so that a failed write does not leave the key text in memory.
  crypto::wipe(text);
  if (!written) return std::move(written).error().context("write " + path.string());
  if (!quiet) {
    log::info(kLogTarget, "[keystore] saved key to " + path.string());
    log::info(kLogTarget, "[keystore] peerId: " + file.peer_id);
  }
  // The returned record still contains the encoded private key.
  return file;
}

Result<p2p::Keypair> load_key_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto parsed = codec::from_json<KeyFile>(*text);
  crypto::wipe(*text);
  if (!parsed) return std::move(parsed).error().context("parse key file " + path.string());
  auto key = check_key_file(*parsed);
  // Only the key text is cleared; the peer id is still needed for the log line below.
  crypto::wipe(parsed->private_key_base64);
  if (!key) return std::move(key).error().context("load " + path.string());
  log::info(kLogTarget,
            "[keystore] loaded key from " + path.string() + ", peerId: " + parsed->peer_id);
  return key;
}

// Skips check_key_file, so it can also describe a file that load_key_file would reject, such as
// one of version 3.
Result<KeyFile> load_redacted(const fs::path& path) {
  auto file = read_key_file(path);
  if (!file) return file;
  crypto::wipe(file->private_key_base64);
  file->private_key_base64 = kRedacted;
  return file;
}

Result<Imported> import_from_mnemonic(std::string_view mnemonic, const ImportOptions& options) {
  const fs::path path = options.path.value_or(zelk_dir() / "agent.json");
  const std::string derivation_path =
      options.derivation_path.value_or(std::string(mnemonic::kDefaultPath));
  std::optional<std::string_view> passphrase;
  // A view into options, valid for this call. No passphrase stays distinct from an empty one.
  if (options.passphrase) passphrase = *options.passphrase;
  auto key = ZELK_TRY(mnemonic::keypair_from_mnemonic(mnemonic, derivation_path, passphrase));
  // The derivation path is always passed, even when it is the default, so imported keys are saved
  // as version 2.
  auto file = ZELK_TRY(save_key_file(key, path, options.label, derivation_path, options.quiet));
  if (!options.quiet)
    log::info(kLogTarget, "[keystore] imported from mnemonic, path=" + path.string() +
                              ", peerId=" + file.peer_id);
  return Imported{std::move(key), std::move(file)};
}

}  // namespace zelk::identity::keystore
