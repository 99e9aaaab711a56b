#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/dispatch/exec_context.h"
#include "identity/owner_cert.h"

namespace zelk::identity::revocation {
class RevocationStore;
}

// The caller certificate of a task request. The node never refuses a call for it; it only
// decides whether it believes the owner the certificate names.
namespace zelk::agent::dispatch {

// The context of one task: the owner fingerprint only for a certificate that names this
// caller, verifies, and whose owner is not revoked (a mismatch and a revoked owner are
// logged).
CallerContext validate_caller_cert(const std::optional<identity::owner_cert::OwnershipCert>& cert,
                                   std::string caller_peer_id,
                                   const identity::revocation::RevocationStore& revocations,
                                   std::string task_id, std::string cap_id,
                                   std::optional<std::string> session_id, bool async_mode);
// The same judgement alone: the owner fingerprint the node believes the certificate names for
// this caller, or none (a mismatch and a revoked owner are logged).
std::optional<std::string> verified_owner(
    const std::optional<identity::owner_cert::OwnershipCert>& cert, std::string_view caller_peer_id,
    const identity::revocation::RevocationStore& revocations);

}  // namespace zelk::agent::dispatch
