/*
 * Tests Multiaddr as a value that converts between text, binary and a list of protocol components.
 * Valid addresses are parsed, printed and, for two of them, compared with known bytes and read
 * back. Another test copies, moves and extends addresses to show that a change to one never
 * reaches another, even if copies share storage inside. The last one feeds broken text and bytes,
 * which must give a failed result.
 */
#include "p2p/multiaddr.h"

#include <gtest/gtest.h>

#include "p2p_support.h"

namespace zelk::p2p {
namespace {

// Each component is a varint code followed by its value. For example, tcp/4001 becomes 06 0fa1,
// with the port in big-endian order, and p2p becomes a503, because 421 needs two varint bytes,
// then the length 0x26 = 38 and the peer id.
TEST(MultiaddrTest, TextAndBinaryFormsMatchTheStandardEncoding) {
  struct Case {
    const char* text;
    const char* bytes;  // from an independent implementation
  };
  for (const Case& c : {
           Case{"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB",
                "047f000001060fa1a5032600240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba5"
                "0d5f1ddc8664125531b8"},
           Case{"/ip6/::1/tcp/80/ws/p2p-circuit/dns4/example.com/tls/sni/example.com/wss",
                "2900000000000000000000000000000001060050dd03a202360b6578616d706c652e636f6dc003"
                "c1030b6578616d706c652e636f6dde03"},
       }) {
    auto addr = Multiaddr::parse(c.text);
    ASSERT_TRUE(addr) << addr.error().message();
    EXPECT_EQ(addr->to_string(), c.text);
    EXPECT_EQ(test::hex(addr->to_bytes()), c.bytes);
    auto back = Multiaddr::from_bytes(addr->to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *addr);
  }
}

// Printing must give back the exact input, including components that take no value, such as ws,
// tls and webtransport.
TEST(MultiaddrTest, AcceptsEveryProtocolTheStackNames) {
  for (const char* text :
       {"/dns/example.com/tcp/443/wss", "/dns6/h/tcp/1/ws", "/dnsaddr/bootstrap.example.org",
        "/ip4/1.2.3.4/udp/9/quic-v1/webtransport", "/ip4/0.0.0.0/tcp/0/tls/ws",
        "/ip6/fe80::1/ip6zone/eth0/tcp/5", "/ip4/10.0.0.1/ipcidr/8"}) {
    auto addr = Multiaddr::parse(text);
    ASSERT_TRUE(addr) << text << ": " << addr.error().message();
    EXPECT_EQ(addr->to_string(), text);
  }
  // The old /ipfs name reads as /p2p.
  auto old = Multiaddr::parse("/ipfs/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->to_string(), "/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  ASSERT_TRUE(old->peer_id());
  // The peer id was the only component, so removing it leaves an empty address rather than an
  // error.
  EXPECT_TRUE(old->without_peer_id().empty());
}

TEST(MultiaddrTest, CopiesStayApartWhenEitherChanges) {
  const char* base = "/ip4/10.0.0.1/tcp/4001";
  const char* peer = "/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";
  auto parsed = Multiaddr::parse(std::string(base) + peer);
  ASSERT_TRUE(parsed);
  const Multiaddr original = *parsed;
  // Each step changes one copy; the original and every earlier copy keep their text.
  Multiaddr pushed = original;
  pushed.push(Protocol::ws);
  Multiaddr trimmed = original.without_peer_id();
  // This copy is taken before the move below, so it must keep the /ws that was pushed, even after
  // the moved object is cleared and refilled.
  Multiaddr moved_into = pushed;
  Multiaddr moved_from = std::move(pushed);
  moved_from = Multiaddr();
  // The raw value is the port in big-endian order: 0x0050 = 80, printed as /tcp/80. Were the
  // storage still shared, this push would show up in another address.
  moved_from.push(Protocol::tcp, {0x00, 0x50});
  Multiaddr grown_empty;
  Multiaddr grown_copy = grown_empty;
  grown_copy.push(Protocol::ws);
  // The address is held by reference so that the loop inspects the objects themselves and not
  // further copies of them.
  struct Case {
    const Multiaddr& addr;
    std::string text;
  };
  for (const Case& c :
       {Case{original, std::string(base) + peer}, Case{*parsed, std::string(base) + peer},
        Case{trimmed, base}, Case{moved_into, std::string(base) + peer + "/ws"},
        Case{moved_from, "/tcp/80"}, Case{grown_empty, ""}, Case{grown_copy, "/ws"}}) {
    EXPECT_EQ(c.addr.to_string(), c.text);
    EXPECT_EQ(c.addr.empty(), c.text.empty()) << c.text;
  }
  EXPECT_EQ(original, *parsed);
  EXPECT_NE(original, moved_into);
  EXPECT_EQ(grown_empty, Multiaddr());
  // Equal values compare equal whether or not they share storage.
  EXPECT_EQ(trimmed, *Multiaddr::parse(base));
  EXPECT_EQ(original.without_peer_id(), trimmed);
}

// Empty text is refused, although a default Multiaddr prints as empty text. A port must fit 16
// bits, so 65536 fails. In the binary cases, 0x04 needs four value bytes and gets two, and 0x35
// announces five and gets one.
TEST(MultiaddrTest, RejectsMalformedInput) {
  for (const char* text :
       {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536", "/tcp/-1", "/ip4/1.2.3.4/tcp",
        "/foo/1", "/p2p/notapeer", "/ip6/1.2.3.4", "/ip4//tcp/1", "/dns4//tcp/1", "/tcp/1x"})
    EXPECT_FALSE(Multiaddr::parse(text)) << text;
  // Binary: unknown code, truncated fixed value, length past the end, bad peer id.
  for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{0x7f},
                                          {0x04, 127, 0},
                                          {0x35, 0x05, 'a'},
                                          {0xa5, 0x03, 0x02, 0x00, 0x01}})
    EXPECT_FALSE(Multiaddr::from_bytes(bytes)) << test::hex(bytes);
}

}  // namespace
}  // namespace zelk::p2p
