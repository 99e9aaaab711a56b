/*
 * Decides which owner, if any, a caller's certificate proves. verified_owner runs the checks, and
 * validate_caller_cert stores its answer in the context of the task. A failed check only leaves
 * the owner empty.
 */
#include "agent/dispatch/caller.h"

#include "core/log.h"
#include "identity/revocation.h"

namespace zelk::agent::dispatch {

CallerContext validate_caller_cert(const std::optional<identity::owner_cert::OwnershipCert>& cert,
                                   std::string caller_peer_id,
                                   const identity::revocation::RevocationStore& revocations,
                                   std::string task_id, std::string cap_id,
                                   std::optional<std::string> session_id, bool async_mode) {
  CallerContext ctx{std::move(caller_peer_id), std::move(task_id), std::move(cap_id), std::nullopt,
                    std::move(session_id),     async_mode};
  // Reads the peer id from ctx because the parameter was moved into it above and no longer holds
  // the id.
  ctx.owner_fingerprint = verified_owner(cert, ctx.caller_peer_id, revocations);
  return ctx;
}

std::optional<std::string> verified_owner(
    const std::optional<identity::owner_cert::OwnershipCert>& cert, std::string_view caller_peer_id,
    const identity::revocation::RevocationStore& revocations) {
  if (!cert) return std::nullopt;
  // Ties the certificate to the connected peer, so that one issued for another agent proves
  // nothing here.
  if (cert->agent_peer_id != caller_peer_id) {
    log::warn("zelk_agent::dispatch",
              "[agent] ignoring caller cert: cert peerId=" + cert->agent_peer_id +
                  " does not match transport peerId=" + std::string(caller_peer_id));
    return std::nullopt;
  }
  // A bad signature, like a fingerprint that cannot be derived below, ends without a log line.
  if (!cert->verify_signature()) return std::nullopt;
  Result<std::string> fp = cert->owner_fingerprint();
  if (!fp) return std::nullopt;
  // Revocation is looked up by owner fingerprint, so revoking one owner affects the certificates
  // of all its agents.
  if (revocations.is_revoked(*fp)) {
    log::warn("zelk_agent::dispatch", "[agent] ignoring caller cert: owner fingerprint " + *fp +
                                          " is revoked (peerId=" + std::string(caller_peer_id) +
                                          ")");
    return std::nullopt;
  }
  return std::move(*fp);
}

}  // namespace zelk::agent::dispatch
