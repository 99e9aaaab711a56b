/*
 * Covers issuing an ownership certificate, checking its signature, and admitting an agent by the
 * owner's fingerprint. The owner's key signs the peer ID, its own public key text and the time,
 * and verification rebuilds that text from the certificate's fields. Admission also needs the
 * expected peer ID, an allow-list and a revocation store, and one failing condition is enough to
 * refuse.
 */
#include "identity/owner_cert.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "identity/owner.h"
#include "identity/revocation.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

namespace zelk::identity::owner_cert {
namespace {

using revocation::RevocationMessage;
using revocation::RevocationStore;

// Members are initialized in the order they are declared, so the keys must stay above the peer ID,
// fingerprint and certificate made from them. Each test gets fresh keys.
class OwnerCerts : public ::testing::Test {
 protected:
  p2p::Keypair owner_ = p2p::Keypair::generate();
  p2p::Keypair agent_ = p2p::Keypair::generate();
  std::string peer_ = agent_.peer_id().to_string();
  std::string owner_fp_ = owner::fingerprint(owner_.public_key());
  OwnershipCert cert_ = OwnershipCert::issue(peer_, owner_, "2024-05-01T08:00:00+00:00");
};

TEST_F(OwnerCerts, IssuedCertificateVerifies) {
  EXPECT_EQ(cert_.v, 1);
  EXPECT_EQ(cert_.agent_peer_id, peer_);
  EXPECT_EQ(cert_.owner_pubkey, base64_encode(owner_.public_key().bytes()));
  EXPECT_EQ(cert_.issued_at, "2024-05-01T08:00:00+00:00");
  EXPECT_TRUE(cert_.verify_signature());
  EXPECT_EQ(cert_.owner_fingerprint().value(), owner_fp_);

  // Issued now, and years ago: no expiry. Two issues differ in time and signature only.
  auto now = OwnershipCert::issue(peer_, owner_);
  EXPECT_TRUE(now.issued_at.ends_with("+00:00"));
  EXPECT_TRUE(now.verify_signature());
  auto old = OwnershipCert::issue(peer_, owner_, "2001-01-01T00:00:00+00:00");
  EXPECT_TRUE(old.verify_signature());
  EXPECT_EQ(old.owner_pubkey, now.owner_pubkey);
  EXPECT_NE(old.signature, now.signature);

  // Survives the trip through the peer message encodings.
  EXPECT_TRUE(codec::from_cbor<OwnershipCert>(codec::to_cbor(cert_))->verify_signature());
  EXPECT_TRUE(codec::from_json<OwnershipCert>(codec::to_json(cert_))->verify_signature());
}

TEST_F(OwnerCerts, AnyChangeBreaksTheSignature) {
  // Picks B when the character is already A, so the text is sure to change whatever the random
  // keys produced.
  auto flip = [](std::string& s, std::size_t i) { s[i] = s[i] == 'A' ? 'B' : 'A'; };
  auto other = p2p::Keypair::generate();
  const std::vector<std::function<void(OwnershipCert&)>> edits = {
      [](OwnershipCert& c) { c.v = 2; },
      [&](OwnershipCert& c) { flip(c.agent_peer_id, 10); },
      [&](OwnershipCert& c) { flip(c.owner_pubkey, 3); },
      [&](OwnershipCert& c) { flip(c.issued_at, 0); },
      [&](OwnershipCert& c) { flip(c.signature, 5); },
      [](OwnershipCert& c) { c.issued_at.clear(); },
      [](OwnershipCert& c) { c.agent_peer_id.clear(); },
      [](OwnershipCert& c) { c.signature = base64_encode(Bytes(64)); },
      [](OwnershipCert& c) { c.signature = base64_encode(Bytes(63)); },
      [](OwnershipCert& c) { c.owner_pubkey.pop_back(); },  // lacks its final "="
      [](OwnershipCert& c) { c.owner_pubkey = base64_encode(Bytes(31, 7)); },
      [](OwnershipCert& c) { c.owner_pubkey = base64_encode(Bytes(33, 7)); },
      // A certificate re-signed by someone else for the same owner key text.
      [&](OwnershipCert& c) {
        // This signature is valid for the other key, but the certificate still names the first
        // owner's key, so it must not verify.
        c.signature = OwnershipCert::issue(c.agent_peer_id, other, c.issued_at).signature;
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    OwnershipCert c = cert_;
    edits[i](c);
    EXPECT_FALSE(c.verify_signature()) << i;
  }
}

TEST_F(OwnerCerts, OwnerAllowList) {
  auto store = RevocationStore::in_memory();
  const FingerprintSet allowed{owner_fp_};
  EXPECT_TRUE(cert_.verify_owner_allowed(peer_, allowed, store));
  EXPECT_FALSE(cert_.verify_owner_allowed(peer_, {}, store));  // empty set admits no one
  EXPECT_FALSE(cert_.verify_owner_allowed(peer_, {"zelk1Someone"}, store));

  std::string other_case = peer_;
  // Swapping the case of one letter shows that peer IDs are compared exactly. Starting at 8 leaves
  // the common beginning of the ID alone.
  const auto letter = other_case.find_first_not_of("0123456789", 8);
  ASSERT_NE(letter, std::string::npos);
  char& c = other_case[letter];
  c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  EXPECT_FALSE(cert_.verify_owner_allowed(other_case, allowed, store));

  OwnershipCert forged = cert_;
  // One second later: the fields still parse and the owner is still allowed, so the signature is
  // what refuses it.
  forged.issued_at = "2024-05-01T08:00:01+00:00";
  EXPECT_FALSE(forged.verify_owner_allowed(peer_, allowed, store));

  // Revoked: refused, whatever the allow-list says; a store without the revocation admits.
  auto replacement = p2p::Keypair::generate();
  // The inner value is checked too: apply must report true, not merely return without an error.
  ASSERT_TRUE(*store.apply(*RevocationMessage::new_signed(owner_fp_, owner_fp_, replacement)));
  EXPECT_FALSE(cert_.verify_owner_allowed(peer_, allowed, store));
  EXPECT_TRUE(cert_.verify_owner_allowed(peer_, allowed, RevocationStore::in_memory()));
}

TEST(OwnerCertPayload, JoinsTextsWithDomain) {
  const std::string payload = OwnershipCert::signing_payload("peer", "key", "time");
  EXPECT_TRUE(payload.ends_with("|peer|key|time"));
  // The text before the first bar differs between certificates and revocations, so a signature
  // made for one kind cannot be used for the other.
  EXPECT_NE(payload.substr(0, payload.find('|')),
            RevocationMessage::signing_payload("a", "b", "c", "d").substr(0, payload.find('|')));
}

}  // namespace
}  // namespace zelk::identity::owner_cert
