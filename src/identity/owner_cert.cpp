#include "identity/owner_cert.h"

#include "codec/codec.h"

namespace zelk::identity::owner_cert {

using codec::field;

ZELK_DEFINE_STRUCT(OwnershipCert, "OwnershipCert", field("v", &OwnershipCert::v),
                   field("agentPeerId", &OwnershipCert::agent_peer_id),
                   field("ownerPubkey", &OwnershipCert::owner_pubkey),
                   field("issuedAt", &OwnershipCert::issued_at),
                   field("signature", &OwnershipCert::signature));

}  // namespace zelk::identity::owner_cert
