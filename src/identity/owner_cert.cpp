/*
 * Issues and checks certificates in which an owner key vouches for an agent's peer id. issue and
 * verify_signature both build the signed bytes through signing_payload, so the two sides must keep
 * using the same texts in the same order. verify_owner_allowed is the full decision: it adds the
 * peer match, the revocation store and the allow-list to the signature check.
 */
#include "identity/owner_cert.h"

#include "codec/codec.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "identity/owner.h"
#include "identity/revocation.h"
#include "p2p/keys.h"

namespace zelk::identity::owner_cert {

using codec::field;

// These names are the serialized form only; the signature covers the text from signing_payload,
// not this encoding.
ZELK_DEFINE_STRUCT(OwnershipCert, "OwnershipCert", field("v", &OwnershipCert::v),
                   field("agentPeerId", &OwnershipCert::agent_peer_id),
                   field("ownerPubkey", &OwnershipCert::owner_pubkey),
                   field("issuedAt", &OwnershipCert::issued_at),
                   field("signature", &OwnershipCert::signature));

namespace {

// Separates certificate signatures from every other signature an owner key makes.
constexpr std::string_view kCertDomain = "zelk/owner-cert/v1";
constexpr std::uint8_t kCertVersion = 1;

// The carried owner key, when it is 32 bytes of padded standard base64 and a curve point.
std::optional<p2p::PublicKey> carried_key(const std::string& text) {
  auto raw = base64_decode(text);
  if (!raw) return std::nullopt;
  auto key = p2p::PublicKey::from_bytes(*raw);  // checks the length and the point
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

OwnershipCert OwnershipCert::issue(std::string_view agent_peer_id, const p2p::Keypair& owner,
                                   std::optional<std::string> issued_at) {
  OwnershipCert cert;
  cert.v = kCertVersion;
  cert.agent_peer_id = agent_peer_id;
  cert.owner_pubkey = base64_encode(owner.public_key().bytes());
  cert.issued_at =
      issued_at ? std::move(*issued_at) : format_rfc3339(now_utc(), /*offset_suffix=*/true);
  // Built from the certificate's own fields, so they must all be set by now; a verifier repeats
  // this call with the texts it received.
  const std::string payload =
      signing_payload(cert.agent_peer_id, cert.owner_pubkey, cert.issued_at);
  cert.signature = base64_encode(owner.sign(as_bytes(payload)));
  return cert;
}

std::string OwnershipCert::signing_payload(std::string_view agent_peer_id,
                                           std::string_view owner_pubkey,
                                           std::string_view issued_at) {
  std::string payload(kCertDomain);
  for (std::string_view part : {agent_peer_id, owner_pubkey, issued_at}) {
    payload += '|';
    payload += part;
  }
  return payload;
}

// Proves only that the carried key signed these texts; whether that owner is welcome is for
// verify_owner_allowed to decide.
bool OwnershipCert::verify_signature() const {
  if (v != kCertVersion) return false;
  if (agent_peer_id.empty() || owner_pubkey.empty() || issued_at.empty() || signature.empty())
    return false;
  auto key = carried_key(owner_pubkey);
  if (!key) return false;
  auto sig = base64_decode(signature);
  if (!sig) return false;
  return key->verify(as_bytes(signing_payload(agent_peer_id, owner_pubkey, issued_at)), *sig);
}

Result<std::string> OwnershipCert::owner_fingerprint() const {
  auto raw = base64_decode(owner_pubkey);
  if (!raw) return Error("ownerPubkey is not padded standard base64", Errc::invalid_data);
  return owner::fingerprint(*raw);
}

bool OwnershipCert::verify_owner_allowed(std::string_view peer_id, const FingerprintSet& allowed,
                                         const revocation::RevocationStore& revocations) const {
  if (agent_peer_id != peer_id || !verify_signature()) return false;
  auto fp = owner_fingerprint();
  // Revocation comes before the allow-list, so a revoked key is refused even while its fingerprint
  // is still listed.
  if (!fp || revocations.is_revoked(*fp)) return false;
  return allowed.contains(*fp);
}

}  // namespace zelk::identity::owner_cert
