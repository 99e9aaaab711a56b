// Multicast DNS discovery: the packet codec, and two stacks finding each other through a
// multicast group joined on the loopback interface (no packet leaves the machine).
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "network_support.h"
#include "p2p/dns/message.h"
#include "p2p/mdns/mdns.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPtr = static_cast<std::uint16_t>(dns::RecordType::ptr);
constexpr auto kTxt = static_cast<std::uint16_t>(dns::RecordType::txt);

// Checks the codec from both ends: an encoded message must decode to an equal one, and a
// hand-built packet must decode through its compressed names, whatever form the encoder itself
// writes.
TEST(MdnsPacket, RoundTripsAndFollowsCompressedNames) {
  dns::Message p;
  p.response = true;
  p.authoritative = true;
  p.questions.push_back({"_p2p._udp.local", kPtr});
  p.answers.push_back({"_p2p._udp.local", kPtr, 360, {}, "abc._p2p._udp.local"});
  p.additional.push_back(
      {"abc._p2p._udp.local", kTxt, 360, dns::txt_data({"dnsaddr=/ip4/1.2.3.4/tcp/1", "x"}), {}});
  auto back = dns::decode(dns::encode(p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  // A response whose PTR target and TXT owner name point back into the packet.
  std::vector<std::uint8_t> c = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  // The 12-byte header is already in place, so the service name starts at offset 12. Compression
  // pointers count from the start of the packet, which is why offsets are taken from the vector's
  // size.
  std::size_t service_at = c.size();
  for (std::string label : {"_p2p", "_udp", "local"}) {
    c.push_back(static_cast<std::uint8_t>(label.size()));
    c.insert(c.end(), label.begin(), label.end());
  }
  c.push_back(0);
  // A PTR record: type 12, class 1, a TTL of 1 * 256 + 104 = 360 seconds and 6 bytes of data,
  // which are the label "per" with its length byte and a pointer to offset 12.
  c.insert(c.end(), {0, 12, 0, 1, 0, 0, 1, 104, 0, 6, 3, 'p', 'e', 'r', 0xc0,
                     static_cast<std::uint8_t>(service_at)});
  // The data was appended last, so its start is 6 back from the end: 45 - 6 = 39. The next
  // record's owner name points there, and reading it takes two jumps, to 39 and from there to 12.
  std::size_t target_at = c.size() - 6;
  c.insert(c.end(), {0xc0, static_cast<std::uint8_t>(target_at), 0, 16, 0, 1, 0, 0, 1, 104, 0, 4, 3,
                     'a', '=', 'b'});
  auto parsed = dns::decode(c);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->answers.size(), 2u);
  EXPECT_EQ(parsed->answers[0].target, "per._p2p._udp.local");
  EXPECT_EQ(parsed->answers[1].name, "per._p2p._udp.local");
  EXPECT_EQ(dns::txt_strings(parsed->answers[1].data).value(), std::vector<std::string>{"a=b"});

  // A pointer loop and a truncated record are refused.
  std::vector<std::uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12};
  EXPECT_FALSE(dns::decode(loop));
  auto cut = dns::encode(p);
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(dns::decode(cut));
}

// Binding to port 0 makes the system pick an unused port; the socket closes on return, leaving the
// port for the caller to bind.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return s.local_endpoint().port();
}

// The short TTL lets the expiry step finish well inside the test's 20 s limit. The query interval
// is half of it, so a peer that still answers can be renewed before its record lapses.
mdns::Config loopback_config(std::uint16_t port) {
  mdns::Config c;
  c.port = port;
  c.interface_address = "127.0.0.1";
  c.ttl = 2s;
  c.query_interval = 1s;
  return c;
}

TEST(Mdns, TwoNodesFindEachOtherAndForgetAPeerThatWentQuiet) {
  asio::io_context io;
  Host a(io.get_executor(), HostConfig{});
  Host b(io.get_executor(), HostConfig{});
  asio::co_spawn(io, test::NetNode::drain(a), asio::detached);
  asio::co_spawn(io, test::NetNode::drain(b), asio::detached);
  auto cfg = loopback_config(free_udp_port());
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        const Multiaddr any = test::loopback_any_port();
        auto a_addrs = co_await a.listen(any);
        auto b_addrs = co_await b.listen(any);
        // GoogleTest's ASSERT macros contain a plain return, which a coroutine may not use, hence
        // the CO_ variants here.
        CO_ASSERT_TRUE(a_addrs && b_addrs);
        auto ma = mdns::Mdns::start(a, cfg);
        auto mb = mdns::Mdns::start(b, cfg);
        CO_ASSERT_OK(ma);
        CO_ASSERT_OK(mb);
        auto found = co_await (*ma)->next_event();
        CO_ASSERT_OK(found);
        auto* d = std::get_if<mdns::Discovered>(&*found);
        CO_ASSERT_TRUE(d);
        // Exactly one peer, and that peer is b: the node must not report itself.
        CO_ASSERT_EQ(d->peers.size(), 1u);
        EXPECT_EQ(d->peers[0].first, b.local_peer_id());
        EXPECT_EQ(d->peers[0].second, b_addrs->at(0));
        // The address found is dialable.
        Multiaddr dial = d->peers[0].second;
        dial.push_p2p(d->peers[0].first);
        auto dialled = co_await a.dial(dial);
        EXPECT_TRUE(dialled);
        auto found_by_b = co_await (*mb)->next_event();
        CO_ASSERT_OK(found_by_b);
        CO_ASSERT_TRUE(std::holds_alternative<mdns::Discovered>(*found_by_b));
        EXPECT_EQ(std::get<mdns::Discovered>(*found_by_b).peers.at(0).first, a.local_peer_id());

        // This resets the pointer held in the result, not the host. Host b keeps running, so the
        // expiry has to come from the missing mDNS answers.
        mb->reset();  // b stops answering: a forgets it once its answer lapses
        auto expired = co_await (*ma)->next_event();
        CO_ASSERT_OK(expired);
        CO_ASSERT_TRUE(std::holds_alternative<mdns::Expired>(*expired));
        EXPECT_EQ(std::get<mdns::Expired>(*expired).peers.at(0).first, b.local_peer_id());
        EXPECT_TRUE((*ma)->discovered().empty());
        a.stop();
        b.stop();
        auto after_stop = co_await (*ma)->next_event();
        EXPECT_FALSE(after_stop);
      }(),
      20s);
  EXPECT_TRUE(test::runs_dry(io, 5s));
}

// Start reports a bad interface or group through its result, and the host must still be able to
// listen afterwards.
TEST(Mdns, WithoutMulticastTheServiceIsAbsentAndTheNodeRunsOn) {
  asio::io_context io;
  Host a(io.get_executor(), HostConfig{});
  asio::co_spawn(io, test::NetNode::drain(a), asio::detached);
  auto cfg = loopback_config(free_udp_port());
  cfg.interface_address = "203.0.113.7";  // no interface has this address
  auto m = mdns::Mdns::start(a, cfg);
  EXPECT_FALSE(m);
  cfg.multicast_group = "not an address";
  EXPECT_FALSE(mdns::Mdns::start(a, cfg));
  test::run_until_done(io, [&]() -> asio::awaitable<void> {
    const Multiaddr any = test::loopback_any_port();
    auto addrs = co_await a.listen(any);
    EXPECT_TRUE(addrs);
    a.stop();
  }());
}

}  // namespace
}  // namespace zelk::p2p
