#pragma once

#include <cstdint>
#include <string>

#include "codec/declare.h"

namespace zelk::identity::owner_cert {

// Binds an agent's peer id to the Ed25519 key of the owner who runs it: the owner key signs
// the peer id, the owner's public key and the time of issue. Travels inside peer messages
// ("callerCert", "ownerCert"); the texts are kept exactly as received, since the check
// rebuilds the signed bytes from them.
struct OwnershipCert {
  std::uint8_t v = 0;         // format version; only 1 passes the check
  std::string agent_peer_id;  // base58 peer id text
  std::string owner_pubkey;   // standard base64 of the 32-byte public key
  std::string issued_at;      // RFC 3339 text as the issuer wrote it (+00:00 form)
  std::string signature;      // standard base64 of the 64-byte signature

  friend bool operator==(const OwnershipCert&, const OwnershipCert&) = default;
};
ZELK_CODEC(OwnershipCert);

}  // namespace zelk::identity::owner_cert
