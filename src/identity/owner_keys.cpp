/*
 * Reads and writes the owner key file and converts key pairs to and from their stored text. load
 * decides between the older single-key form, which it converts and saves at once, and the current
 * form, which it parses directly. Both the conversion and keypair_from_base64 pass decoded bytes
 * through keypair_from_raw, the one place where the two halves of a key are matched. Decoded keys
 * sit in SecretBytes, so that early error returns wipe them too.
 */
#include "identity/owner_keys.h"

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "identity/keystore.h"
#include "identity/owner.h"

namespace zelk::identity::owner_keys {

using codec::field;
namespace fs = std::filesystem;

ZELK_DEFINE_STRUCT(OwnerSubKey, "OwnerSubKey", field("fingerprint", &OwnerSubKey::fingerprint),
                   field("privateKeyBase64", &OwnerSubKey::private_key_base64),
                   field("createdAt", &OwnerSubKey::created_at),
                   field("derivationPath", &OwnerSubKey::derivation_path),
                   field("label", &OwnerSubKey::label));

ZELK_DEFINE_STRUCT(RetiredKey, "RetiredKey", field("fingerprint", &RetiredKey::fingerprint),
                   field("retiredAt", &RetiredKey::retired_at),
                   field("reason", &RetiredKey::reason),
                   field("replacedBy", &RetiredKey::replaced_by));

ZELK_DEFINE_STRUCT(OwnerKeyFile, "OwnerKeyFile", field("version", &OwnerKeyFile::version),
                   field("ownerId", &OwnerKeyFile::owner_id),
                   field("active", &OwnerKeyFile::active), field("backup", &OwnerKeyFile::backup),
                   field("history", &OwnerKeyFile::history).or_default());

namespace {

constexpr std::size_t kRawKeySize = 64;
constexpr char kNotBase64[] = "not strict padded standard base64";

// Holds decoded secret bytes and wipes them when done.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() { crypto::wipe(bytes); }
};

// The single-key form that `init` and `import` write: a key file of version 0 to 2
// without an owner id.
bool is_legacy_form(const nlohmann::json& v) {
  // An owner id rules out the old form whatever the version: a file with "ownerId" and version 2
  // goes on to the current parser and is refused there for its version.
  if (!v.is_object() || v.contains("ownerId")) return false;
  auto version = v.find("version");
  return version != v.end() && version->is_number_unsigned() && version->get<std::uint64_t>() <= 2;
}

// Nothing is written here. The stored key must decode and its halves must match before a new file
// is built, so a damaged key never replaces the old file.
Result<OwnerKeyFile> convert_legacy(const nlohmann::json& value) {
  auto legacy = codec::from_value<keystore::KeyFile>(value);
  if (!legacy) return std::move(legacy).error().context("[owner_keys] legacy KeyFile parse");
  auto decoded = base64_decode(legacy->private_key_base64);
  if (!decoded)
    return Error(kNotBase64, Errc::invalid_data).context("[owner_keys] legacy base64 decode");
  SecretBytes raw{std::move(*decoded)};
  if (raw.bytes.size() != kRawKeySize)
    return Error("[owner_keys] legacy key not 64 bytes raw ed25519", Errc::invalid_data);
  auto key = keypair_from_raw(raw.bytes);
  if (!key)
    return Error("[owner_keys] legacy decode ed25519: " + key.error().message(),
                 Errc::invalid_data);
  const std::string fp = owner::fingerprint(key->public_key());
  OwnerKeyFile file;
  // The only key is also the first, so its fingerprint becomes both the permanent owner id and the
  // active key's name. `version` keeps its default of 3, which makes the next load take the
  // current path.
  file.owner_id = fp;
  file.active =
      OwnerSubKey{fp, std::move(legacy->private_key_base64), std::move(legacy->created_at),
                  std::move(legacy->derivation_path), std::move(legacy->label)};
  return file;
}

}  // namespace

Result<OwnerKeyFile> OwnerKeyFile::load(const fs::path& path) {
  auto text = read_file(path);
  // Bad UTF-8 is turned into a read error, so it leaves through the same return and with the same
  // "read <path>" context as a failed read.
  if (text && !codec::is_valid_utf8(*text))
    text = Error("stream did not contain valid UTF-8", Errc::invalid_data);
  if (!text) return std::move(text).error().context("read " + path.string());
  // Through a general value first: a repeated key keeps its last value here.
  auto value = codec::from_json<nlohmann::json>(*text);
  // The text holds private keys; wiping it before the test covers the parse failure as well.
  crypto::wipe(*text);
  if (!value) return std::move(value).error().context("parse json " + path.string());

  const std::string where = "load " + path.string();
  if (is_legacy_form(*value)) {
    auto converted = convert_legacy(*value);
    if (!converted) return std::move(converted).error().context(where);
    // A failed write fails the whole load, so a caller never works with a converted file that was
    // not stored.
    ZELK_TRY(converted->save(path));
    return converted;
  }
  auto file = codec::from_value<OwnerKeyFile>(*value);
  if (!file)
    return std::move(file).error().context("[owner_keys] v3 OwnerKeyFile parse").context(where);
  // Checked after parsing, so a file of another version whose fields do not fit is reported as a
  // parse failure instead.
  if (file->version != kVersion)
    return Error("[owner_keys] unsupported version: " + std::to_string(file->version),
                 Errc::unsupported)
        .context(where);
  return file;
}

Result<void> OwnerKeyFile::save(const fs::path& path) const {
  ZELK_TRY(ensure_private_parent(path));
  std::string text = codec::to_json_pretty(*this);
  text += '\n';
  // The outcome is kept until the text, which holds private keys, has been wiped, on failure as on
  // success.
  auto written = write_file_atomic(path, text, FileMode::private_);
  crypto::wipe(text);
  return std::move(written).context("write " + path.string());
}

// Lays out the bytes as keypair_from_raw expects them, seed at 0 to 31 and public key at 32 to 63,
// and wipes both temporary copies of the secret.
std::string key_text(const p2p::Keypair& key) {
  std::array<std::uint8_t, kRawKeySize> raw{};
  auto seed = key.seed();
  std::copy(seed.begin(), seed.end(), raw.begin());
  std::copy(key.public_key().bytes().begin(), key.public_key().bytes().end(),
            raw.begin() + p2p::Keypair::kSeedSize);
  std::string text = base64_encode(raw);
  crypto::wipe(raw);
  crypto::wipe(seed);
  return text;
}

Result<p2p::Keypair> keypair_from_raw(std::span<const std::uint8_t> raw) {
  if (raw.size() != kRawKeySize)
    return Error("expected 64 bytes, got " + std::to_string(raw.size()), Errc::invalid_data);
  const auto secret = raw.first(p2p::Keypair::kSeedSize);
  const auto public_half = raw.subspan(p2p::Keypair::kSeedSize);
  // Tested before the comparison below, so that a malformed public half and a mismatched one give
  // different messages.
  if (!p2p::PublicKey::from_bytes(public_half))
    return Error("public half is not a valid Ed25519 point", Errc::invalid_data);
  auto key = p2p::Keypair::from_seed(secret);
  if (!key) return std::move(key).error();
  // The public key is derived afresh from the secret and compared. Without this, a file could pair
  // one key's secret with another key's public half.
  if (!std::equal(public_half.begin(), public_half.end(), key->public_key().bytes().begin()))
    return Error("public half does not belong to the secret key", Errc::invalid_data);
  return key;
}

Result<p2p::Keypair> keypair_from_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return Error(kNotBase64, Errc::invalid_data).context("[owner_keys] base64 decode");
  SecretBytes raw{std::move(*decoded)};
  // keypair_from_raw checks the size too; testing it here gives the message its own wording.
  if (raw.bytes.size() != kRawKeySize)
    return Error(
        "[owner_keys] expected 64-byte raw ed25519, got " + std::to_string(raw.bytes.size()),
        Errc::invalid_data);
  auto key = keypair_from_raw(raw.bytes);
  if (!key)
    return Error("[owner_keys] decode ed25519: " + key.error().message(), Errc::invalid_data);
  return key;
}

}  // namespace zelk::identity::owner_keys
