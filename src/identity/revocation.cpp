/*
 * Keeps the set of revoked owner keys, in memory and optionally in a JSON file. A
 * RevocationMessage names a revoked fingerprint and its replacement and is signed by the
 * replacement key; new_signed and verify share signing_payload, so both see the same bytes.
 * RevocationStore::apply verifies a message, keeps the newest one per revoked fingerprint and then
 * writes the file. Lookups take a shared lock on the entries, while writers of the file queue on a
 * second mutex, which is taken first.
 */
#include "identity/revocation.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "codec/codec.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "identity/owner.h"
#include "identity/zelk_dir.h"
#include "p2p/keys.h"

namespace zelk::identity::revocation {

using codec::field;
namespace fs = std::filesystem;

ZELK_DEFINE_STRUCT(RevocationMessage, "RevocationMessage", field("v", &RevocationMessage::v),
                   field("ownerId", &RevocationMessage::owner_id),
                   field("revokedKeyFp", &RevocationMessage::revoked_key_fp),
                   field("replacementPubkeyB64", &RevocationMessage::replacement_pubkey_b64),
                   field("replacementKeyFp", &RevocationMessage::replacement_key_fp),
                   field("ts", &RevocationMessage::ts),
                   field("signature", &RevocationMessage::signature));

ZELK_DEFINE_STRUCT(RevocationFile, "RevocationFile",
                   field("version", &RevocationFile::version).or_default(),
                   field("revocations", &RevocationFile::revocations).or_default());

namespace {

// Separates revocation signatures from every other signature an owner key makes.
constexpr std::string_view kRevocationDomain = "zelk/owner-key-revocation/v1";
constexpr std::uint8_t kMessageVersion = 1;
// Version of the file, separate from the message version above; a loaded file's own number takes
// its place.
constexpr std::uint8_t kNewFileVersion = 1;

}  // namespace

namespace detail {
// Lets the store look fingerprints up by string_view.
struct FingerprintHash {
  using is_transparent = void;
  // The standard guarantees equal hashes for a string and a string_view of the same text. With
  // is_transparent and std::equal_to<>, find needs no temporary string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

Result<RevocationMessage> RevocationMessage::new_signed(std::string_view owner_id,
                                                        std::string_view revoked_key_fp,
                                                        const p2p::Keypair& replacement,
                                                        std::optional<std::string> ts) {
  RevocationMessage m;
  m.v = kMessageVersion;
  m.owner_id = owner_id;
  m.revoked_key_fp = revoked_key_fp;
  // Stored as given, since the signature covers this exact text; apply later compares it to decide
  // which message is newer.
  m.ts = ts ? std::move(*ts) : format_rfc3339(now_utc(), /*offset_suffix=*/true);
  const auto& pub = replacement.public_key().bytes();
  m.replacement_pubkey_b64 = base64_encode(pub);
  // Derived from the same bytes as the encoded key, which is the match that verify demands.
  m.replacement_key_fp = ZELK_TRY(owner::fingerprint(pub));
  const std::string payload =
      signing_payload(m.owner_id, m.revoked_key_fp, m.replacement_pubkey_b64, m.ts);
  m.signature = base64_encode(replacement.sign(as_bytes(payload)));
  return m;
}

std::string RevocationMessage::signing_payload(std::string_view owner_id,
                                               std::string_view revoked_key_fp,
                                               std::string_view replacement_pubkey_b64,
                                               std::string_view ts) {
  std::string payload(kRevocationDomain);
  for (std::string_view part : {owner_id, revoked_key_fp, replacement_pubkey_b64, ts}) {
    payload += '|';
    payload += part;
  }
  return payload;
}

// The cheap tests on form come first, the curve and signature work last. A true result means the
// message is complete and was signed by the replacement key it carries.
bool RevocationMessage::verify() const {
  const auto marked = [](const std::string& fp) {
    return fp.starts_with(owner::kFingerprintPrefix);
  };
  if (v != kMessageVersion || !marked(owner_id) || !marked(revoked_key_fp) ||
      !marked(replacement_key_fp))
    return false;
  if (replacement_pubkey_b64.empty() || signature.empty() || ts.empty()) return false;
  // A key cannot be its own replacement.
  if (revoked_key_fp == replacement_key_fp) return false;
  auto pub = base64_decode(replacement_pubkey_b64);
  if (!pub || pub->size() != p2p::PublicKey::kSize) return false;
  // value() cannot fail here because the length was checked just above. The fingerprint is not
  // part of the signed text, so this comparison is what ties it to the signed public key.
  if (owner::fingerprint(*pub).value() != replacement_key_fp) return false;
  auto key = p2p::PublicKey::from_bytes(*pub);
  if (!key) return false;
  auto sig = base64_decode(signature);
  if (!sig) return false;
  return key->verify(
      as_bytes(signing_payload(owner_id, revoked_key_fp, replacement_pubkey_b64, ts)), *sig);
}

fs::path revocations_path() {
  return zelk_dir() / "revocations.json";
}

struct RevocationStore::State {
  std::optional<fs::path> path;
  std::uint8_t version = kNewFileVersion;
  mutable std::shared_mutex mutex;  // guards entries
  std::unordered_map<std::string, RevocationMessage, detail::FingerprintHash, std::equal_to<>>
      entries;
  // One writer of the file at a time, each writing the entries as they are when its turn
  // comes, so the file never ends with an older copy than one already written.
  std::mutex file_mutex;

  Result<void> write_file() {
    std::lock_guard file_lock(file_mutex);
    RevocationFile file{version, {}};
    {
      // Held only while copying, so lookups are not blocked during the disk write. The copy is
      // taken under file_mutex; taken earlier, it could be out of date when this writer's turn
      // comes.
      std::shared_lock lock(mutex);
      file.revocations.insert(entries.begin(), entries.end());
    }
    ZELK_TRY(ensure_private_parent(*path));
    std::string text = codec::to_json_pretty(file);
    text += '\n';
    return write_file_atomic(*path, text, FileMode::private_).context("write " + path->string());
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// State type to delete it.
RevocationStore::RevocationStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
RevocationStore::RevocationStore(RevocationStore&&) noexcept = default;
RevocationStore& RevocationStore::operator=(RevocationStore&&) noexcept = default;
RevocationStore::~RevocationStore() = default;

// With no path set, apply skips the write and the entries last as long as the store.
RevocationStore RevocationStore::in_memory() {
  return RevocationStore(std::make_unique<State>());
}

Result<RevocationStore> RevocationStore::load(const fs::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  struct stat st {};
  // A file that does not exist yet gives an empty store that remembers its path, so the first
  // accepted message creates it.
  if (::stat(path.c_str(), &st) != 0) return RevocationStore(std::move(state));
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto file = codec::from_json<RevocationFile>(*text);
  if (!file) return std::move(file).error().context("parse " + path.string());
  // Kept so that later writes put back the version the file came with.
  state->version = file->version;
  for (auto& [key, message] : file->revocations) state->entries.emplace(key, std::move(message));
  return RevocationStore(std::move(state));
}

Result<bool> RevocationStore::apply(RevocationMessage message) {
  if (!message.verify())
    return Error("[revocation] signature verification failed", Errc::invalid_data);
  {
    // This scope must end before write_file runs: it locks the same mutex again, and a
    // shared_mutex may not be locked twice by one thread.
    std::unique_lock lock(state_->mutex);
    auto it = state_->entries.find(message.revoked_key_fp);
    if (it != state_->entries.end()) {
      // Text order matches time order while both stamps use the same form and offset:
      // "T09:59:00+00:00" sorts before "T10:00:00+00:00". Returning false leaves both the entry
      // and the file untouched, so a repeated message costs no write.
      if (message.ts <= it->second.ts) return false;  // byte order; equal is not newer
      it->second = std::move(message);
    } else {
      // Copied first, because the message that holds this text is moved from in the next call.
      std::string key = message.revoked_key_fp;
      state_->entries.emplace(std::move(key), std::move(message));
    }
  }
  if (!state_->path) return true;
  ZELK_TRY(state_->write_file());
  return true;
}

bool RevocationStore::is_revoked(std::string_view fingerprint) const {
  std::shared_lock lock(state_->mutex);
  return state_->entries.find(fingerprint) != state_->entries.end();
}

// Returns copies in no particular order, so the caller can use them after the lock is gone and
// while other threads apply messages.
std::vector<RevocationMessage> RevocationStore::list() const {
  std::shared_lock lock(state_->mutex);
  std::vector<RevocationMessage> out;
  out.reserve(state_->entries.size());
  for (const auto& [key, message] : state_->entries) out.push_back(message);
  return out;
}

std::size_t RevocationStore::len() const {
  std::shared_lock lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace zelk::identity::revocation
