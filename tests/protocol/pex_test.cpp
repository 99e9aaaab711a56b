/*
 * Pins the bytes of peer-exchange messages, what their readers accept, and how peers are picked
 * for a reply. Layout checks compare hex, reading checks feed built CBOR, and selection runs on
 * plain lists without encoding.
 */
#include "protocol/pex.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"

namespace zelk::protocol {
namespace {

using testing::CborBuilder;
using testing::hex;

TEST(PeerExchange, Layouts) {
  // 32 is above 23, the largest value that fits in the CBOR head byte, so it takes 18 followed by
  // 20.
  EXPECT_EQ(hex(codec::to_cbor(PexRequest{32})), "a1636d61781820");
  EXPECT_EQ(hex(codec::to_cbor(PexResponse{})),
            "a1657065657273"
            "80");
  PexResponse one{{{"p", {"/ip4/1.2.3.4/tcp/1"}}}};
  auto bytes = codec::to_cbor(one);
  // Eighteen hex digits are nine bytes: a one-pair map, the key peers, an array of one (81) and a
  // two-pair map (a2).
  EXPECT_EQ(hex(bytes).substr(0, 18), "a165706565727381a2");
  EXPECT_EQ(*codec::from_cbor<PexResponse>(bytes), one);
}

TEST(PeerExchange, Reading) {
  CborBuilder extra;
  extra.map(2).text("max").uint(3).kv("other", "x");
  EXPECT_EQ(codec::from_cbor<PexRequest>(extra.bytes)->max, 3u);
  CborBuilder huge;
  huge.map(1).text("max").uint(1ull << 32);
  auto r = codec::from_cbor<PexRequest>(huge.bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::invalid_data);  // wider than 32 bits in direct decoding
  CborBuilder no_addrs;
  no_addrs.map(1).text("peers").array(1).map(1).kv("peerId", "p");
  EXPECT_EQ(codec::from_cbor<PexResponse>(no_addrs.bytes).error().message(),
            "missing field `multiaddrs`");
  CborBuilder empty_addrs;
  empty_addrs.map(1).text("peers").array(1).map(2).kv("peerId", "p").text("multiaddrs").array(0);
  EXPECT_TRUE(codec::from_cbor<PexResponse>(empty_addrs.bytes));
}

TEST(PeerExchange, SelectingPeers) {
  std::vector<PexPeer> live = {{"a", {"/a1"}}, {"b", {"/b"}}, {"a", {"/a2"}}, {"c", {"/c"}}};
  // A limit of 0 still gives one peer. With repeated ids the first entry wins, so /a2 is dropped
  // and the order is kept.
  EXPECT_EQ(select_pex_peers(live, 0), (std::vector<PexPeer>{{"a", {"/a1"}}}));
  EXPECT_EQ(select_pex_peers(live, 32),
            (std::vector<PexPeer>{{"a", {"/a1"}}, {"b", {"/b"}}, {"c", {"/c"}}}));
  EXPECT_EQ(select_pex_peers(live, 2).size(), 2u);
  EXPECT_TRUE(select_pex_peers({}, 5).empty());
}

}  // namespace
}  // namespace zelk::protocol
