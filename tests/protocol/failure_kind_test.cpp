/*
 * Checks how failure texts map to known codes and back to the wire, together with a hex digest
 * helper and the notice shown when a peer's protocol version differs. A text goes through
 * from_text to a code, and that text must survive as_wire_text and a CBOR round trip even when its
 * code is unknown. The notice is built from a failure text and a peer id, and is absent when the
 * text lacks the mismatch marker.
 */
#include "protocol/failure_kind.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

namespace zelk::protocol {
namespace {

TEST(FailureKind, KnownTextsAndUnknownOnesRoundTrip) {
  using C = FailureKind::Code;
  struct Case {
    std::string text;
    C code;
  };
  // Matching is exact: a capital letter, a leading space or a hyphen in place of the underscore is
  // enough to give unknown.
  for (const Case& c :
       {Case{"timeout", C::timeout}, Case{"boundary_violation", C::boundary_violation},
        Case{"auth_denied", C::auth_denied}, Case{"schema_invalid", C::schema_invalid},
        Case{"bridge_failure", C::bridge_failure},
        Case{"resource_exhausted", C::resource_exhausted}, Case{"Schema_invalid", C::unknown},
        Case{" schema_invalid", C::unknown}, Case{"schema-invalid", C::unknown},
        Case{"", C::unknown}, Case{"brand_new_code", C::unknown}}) {
    FailureKind k = FailureKind::from_text(c.text);
    EXPECT_EQ(k.code(), c.code) << c.text;
    EXPECT_EQ(k.as_wire_text(), c.text);
    // On the wire the kind is its text, also when empty.
    auto back = codec::from_cbor<FailureKind>(codec::to_cbor(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  // 0x60 is a CBOR text of length zero: major type 3 in the top three bits, length 0 in the rest.
  EXPECT_EQ(codec::to_cbor(FailureKind::from_text("")), std::vector<std::uint8_t>{0x60});
}

TEST(FailureKind, DebugRendering) {
  EXPECT_EQ(FailureKind::from_text("timeout").debug(), "Timeout");
  EXPECT_EQ(FailureKind::from_text("schema_invalid").debug(), "SchemaInvalid");
  EXPECT_EQ(FailureKind::from_text("x").debug(), "Unknown(\"x\")");
  std::optional<FailureKind> none, some = FailureKind::from_text("x");
  EXPECT_EQ(codec::to_debug(none), "None");
  EXPECT_EQ(codec::to_debug(some), "Some(Unknown(\"x\"))");
}

TEST(ProtocolHelpers, Sha256Hex) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(sha256_hex(as_bytes(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ProtocolHelpers, VersionMismatchNotice) {
  p2p::PeerId peer = p2p::Keypair::generate().peer_id();
  std::string failure = "task failed: protocol-version-mismatch (need 1.0.0)";
  auto notice = version_mismatch_notice(failure, peer);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "\n📦 [zelk] 跟 peer " + peer.to_string() + " 协议不兼容: " + failure +
                         "\n   你的 wire-protocol 跟对端不一样，跑 `zelk update --apply` 升级\n\n");
  // The marker is found as a case-sensitive substring, so one missing final letter or capitals
  // give no notice.
  EXPECT_FALSE(version_mismatch_notice("protocol-version-mismatc", peer));
  EXPECT_FALSE(version_mismatch_notice("PROTOCOL-VERSION-MISMATCH (need 1.0.0)", peer));
  EXPECT_FALSE(version_mismatch_notice("", peer));
}

}  // namespace
}  // namespace zelk::protocol
