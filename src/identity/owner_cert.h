#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::p2p {
class Keypair;
}
namespace zelk::identity::revocation {
class RevocationStore;
}

namespace zelk::identity::owner_cert {

// Owner fingerprints that an allow-list admits.
using FingerprintSet = std::set<std::string, std::less<>>;

// Binds an agent's peer id to the Ed25519 key of the owner who runs it: the owner key signs
// the peer id, the owner's public key and the time of issue. Travels inside peer messages
// ("callerCert", "ownerCert"); the texts are kept exactly as received, since the check
// rebuilds the signed bytes from them. Certificates do not expire: one stays good until
// its owner key is revoked.
struct OwnershipCert {
  std::uint8_t v = 0;         // format version; only 1 passes the check
  std::string agent_peer_id;  // base58 peer id text
  std::string owner_pubkey;   // standard base64 of the 32-byte public key
  std::string issued_at;      // RFC 3339 text as the issuer wrote it (+00:00 form)
  std::string signature;      // standard base64 of the 64-byte signature

  // A certificate for `agent_peer_id` signed by `owner`, dated `issued_at` or now.
  static OwnershipCert issue(std::string_view agent_peer_id, const p2p::Keypair& owner,
                             std::optional<std::string> issued_at = std::nullopt);

  // The signed text: a fixed certificate domain text, then the three texts, joined by "|".
  static std::string signing_payload(std::string_view agent_peer_id, std::string_view owner_pubkey,
                                     std::string_view issued_at);

  // Whether the certificate is version 1, complete, and signed by the key it carries.
  bool verify_signature() const;

  // The fingerprint of the key that signed it (the owner's active key at the time); fails
  // when "ownerPubkey" is not a 32-byte key in padded standard base64.
  Result<std::string> owner_fingerprint() const;

  // Whether the caller `peer_id` may act as an owner on the allow-list: the certificate
  // must be for exactly that peer, signed, by an owner key that is not revoked and whose
  // fingerprint is in `allowed` (an empty set admits no one).
  bool verify_owner_allowed(std::string_view peer_id, const FingerprintSet& allowed,
                            const revocation::RevocationStore& revocations) const;

  friend bool operator==(const OwnershipCert&, const OwnershipCert&) = default;
};
ZELK_CODEC(OwnershipCert);

}  // namespace zelk::identity::owner_cert
