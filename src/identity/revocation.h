#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::p2p {
class Keypair;
}

// Signed owner-key revocations and the store of those a node has accepted.
namespace zelk::identity::revocation {

// The gossip topic on which revocations travel, one JSON message each.
inline constexpr std::string_view kTopic = "/zelk/revocation/1.0.0";

// Revokes one owner key and names the key that replaces it; signed by the replacement.
struct RevocationMessage {
  std::uint8_t v = 0;  // only 1 is accepted
  std::string owner_id;
  std::string revoked_key_fp;
  std::string replacement_pubkey_b64;  // 32-byte public key, padded standard base64
  std::string replacement_key_fp;
  std::string ts;         // RFC 3339; orders two revocations of the same key
  std::string signature;  // 64-byte Ed25519 signature, padded standard base64

  // A message signed by `replacement`, dated `ts` or now (UTC, "+00:00").
  static Result<RevocationMessage> new_signed(std::string_view owner_id,
                                              std::string_view revoked_key_fp,
                                              const p2p::Keypair& replacement,
                                              std::optional<std::string> ts = std::nullopt);

  // The signed text: a fixed revocation domain text, then the four texts, joined by "|".
  static std::string signing_payload(std::string_view owner_id, std::string_view revoked_key_fp,
                                     std::string_view replacement_pubkey_b64, std::string_view ts);

  // Whether the message passes every acceptance rule: version 1, fingerprints with the
  // "zelk1" marker, a replacement other than the revoked key, whose fingerprint and
  // signature match the carried public key.
  bool verify() const;

  friend bool operator==(const RevocationMessage&, const RevocationMessage&) = default;
};
ZELK_CODEC(RevocationMessage);

// revocations.json: accepted revocations under their revoked fingerprint.
struct RevocationFile {
  std::uint8_t version = 0;
  std::map<std::string, RevocationMessage> revocations;
};
ZELK_CODEC(RevocationFile);

// $HOME/.zelk/revocations.json (/tmp/.zelk/... when HOME is unset).
std::filesystem::path revocations_path();

// The revocations a node knows, optionally kept in a file. Safe to share between threads:
// lookups take a shared lock, accepting a message an exclusive one.
class RevocationStore {
 public:
  // The store kept in the file at `path`. A missing file is an empty store (version 1);
  // an unreadable or malformed one fails with "read <path>" or "parse <path>".
  static Result<RevocationStore> load(const std::filesystem::path& path);
  // An empty store that never writes.
  static RevocationStore in_memory();

  RevocationStore(RevocationStore&&) noexcept;
  RevocationStore& operator=(RevocationStore&&) noexcept;
  ~RevocationStore();

  // Accepts a verified message unless the store holds a revocation of the same key that is
  // at least as recent: true when taken (and written to the file), false when not needed.
  // A message that fails verification is "[revocation] signature verification failed".
  // A failed write is reported, but the message stays accepted in memory.
  Result<bool> apply(RevocationMessage message);

  bool is_revoked(std::string_view fingerprint) const;
  std::vector<RevocationMessage> list() const;
  std::size_t len() const;

 private:
  struct State;
  explicit RevocationStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelk::identity::revocation
