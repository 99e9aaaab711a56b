// Circuit relay v2: the messages, the rate buckets, circuits through a relay in a network of
// hosts, and every limit of the relay refused with its standard status.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/detail/frames.h"
#include "p2p/ping.h"
#include "p2p/relay/client.h"
#include "p2p/relay/messages.h"
#include "p2p/relay/rate_limit.h"
#include "p2p/relay/server.h"
#include "p2p_support.h"
#include "stream_echo.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::HopMessage;
using relay::Status;
using test::run_until_done;

// Sets status, reservation, voucher and limit in one message, so a field that is lost or mixed up
// with another in encoding shows up in the comparison.
TEST(RelayMessages, HopAndStopRoundTrip) {
  auto relay_key = Keypair::generate();
  auto peer_key = Keypair::generate();
  HopMessage m;
  m.type = HopMessage::Type::status;
  m.status = Status::ok;
  m.reservation = relay::Reservation{1700000000, {*Multiaddr::parse("/ip4/1.2.3.4/tcp/5")}, {}};
  // The voucher is signed over the relay's id, the peer's id and the same expiry as the
  // reservation. The signer has to be the relay it names, or open_voucher refuses it.
  m.reservation->voucher =
      relay::sign_voucher(relay_key, {relay_key.peer_id(), peer_key.peer_id(), 1700000000});
  // The two values differ in encoded length: as protobuf varints, 120 takes one byte and 1 << 17
  // (131072) takes three.
  m.limit = relay::Limit{120, 1 << 17};
  auto back = relay::decode_hop(relay::encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, HopMessage::Type::status);
  EXPECT_EQ(back->status, Status::ok);
  ASSERT_TRUE(back->reservation);
  EXPECT_EQ(back->reservation->expire, 1700000000u);
  EXPECT_EQ(back->reservation->addrs, m.reservation->addrs);
  EXPECT_EQ(back->limit, m.limit);
  // The voucher is opened from the decoded copy, so its signed bytes must have come through the
  // round trip unchanged.
  auto v = relay::open_voucher(back->reservation->voucher);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->relay, relay_key.peer_id());
  EXPECT_EQ(v->peer, peer_key.peer_id());

  relay::StopMessage stop;
  stop.type = relay::StopMessage::Type::connect;
  // The address list is empty: a peer given by id alone must be accepted.
  stop.peer = relay::PeerInfo{peer_key.peer_id(), {}};
  auto sback = relay::decode_stop(relay::encode(stop));
  ASSERT_TRUE(sback);
  EXPECT_EQ(sback->type, relay::StopMessage::Type::connect);
  EXPECT_EQ(sback->peer->id, peer_key.peer_id());
}

TEST(RelayMessages, RefusesMalformedMessagesAndForgedVouchers) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},                                    // no type
      {0x08, 0x07},                          // unknown type
      {0x08, 0x01, 0x12},                    // truncated peer
      {0x08, 0x01, 0x12, 0x02, 0x0a, 0x00},  // peer with an empty id
  };
  // The hex names the failing row; the empty message prints as nothing.
  for (const auto& b : bad) EXPECT_FALSE(relay::decode_hop(b)) << test::hex(b);

  auto relay_key = Keypair::generate();
  auto other = Keypair::generate();
  auto voucher = relay::sign_voucher(relay_key, {relay_key.peer_id(), other.peer_id(), 42});
  auto flipped = voucher;
  // One flipped bit leaves the length as it was. The index counts back from the end, so the
  // voucher must be at least 70 bytes long or the subtraction would wrap.
  flipped[flipped.size() - 70] ^= 1;  // inside the payload
  EXPECT_FALSE(relay::open_voucher(flipped));
  // Signed by one key but naming another relay.
  auto lying = relay::sign_voucher(other, {relay_key.peer_id(), other.peer_id(), 42});
  // The signature itself is valid for `other`, so refusing this voucher takes a comparison of the
  // signer with the relay it names.
  EXPECT_FALSE(relay::open_voucher(lying));
}

// The bucket holds three permits and regains one every 10 seconds.
TEST(RelayRateLimit, BurstThenOnePermitPerInterval) {
  relay::RateLimiter limiter({3, std::chrono::seconds(10)});
  // Time is passed in by the caller, so the test covers 1000 seconds without sleeping, and the
  // results do not depend on the machine's speed.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    // allows only asks and take spends, so a caller needs both: the query about "b" below costs
    // "b" nothing.
    ASSERT_TRUE(limiter.allows("a", t0));
    limiter.take("a", t0);
  }
  EXPECT_FALSE(limiter.allows("a", t0));
  EXPECT_TRUE(limiter.allows("b", t0));  // keys are separate
  // After 9 of the 10 seconds there is no whole permit yet; it arrives at exactly 10.
  EXPECT_FALSE(limiter.allows("a", t0 + 9s));
  EXPECT_TRUE(limiter.allows("a", t0 + 10s));
  limiter.take("a", t0 + 10s);
  // The permit regained at 10 s was spent at once, so the next is due at 20 s and 19 s is too
  // early.
  EXPECT_FALSE(limiter.allows("a", t0 + 19s));
  EXPECT_TRUE(limiter.allows("a", t0 + 1000s));  // refills up to the burst, not beyond
  // The 990 seconds since the last take would be worth 99 permits without a cap. Three takes empty
  // the bucket, which shows that it stopped filling at three.
  for (int i = 0; i < 3; ++i) limiter.take("a", t0 + 1000s);
  EXPECT_FALSE(limiter.allows("a", t0 + 1000s));
}

// A host with ping, the relay client, an echo stream handler, and (optionally) a relay
// server.
struct RelayNode {
  // Without a server config the node is only a client; with one it can be a client of another
  // relay as well.
  RelayNode(asio::io_context& io, std::optional<relay::ServerConfig> server_cfg = std::nullopt)
      : host(io.get_executor(), HostConfig{}), client(host) {
    if (server_cfg) server.emplace(host, *server_cfg);
    test::serve_echo(host);
    asio::co_spawn(io, log.collect(host), asio::detached);
  }
  // Call it only after a successful listen: front() on an empty address list is undefined. The
  // peer id is pushed onto a copy, so the host's own list is untouched.
  Multiaddr tcp_addr() const {
    return Multiaddr(host.current_listen_addrs().front()).push_p2p(host.local_peer_id());
  }

  // Declared first because the client and the server are built on it, and so destroyed after them.
  Host host;
  relay::Client client;
  std::optional<relay::Server> server;
  test::EventLog log;
};

// The hosts are shut down one at a time in the order given, each finished before the next begins.
asio::awaitable<void> stop_all(const std::vector<RelayNode*>& nodes) {
  for (auto* n : nodes) co_await n->host.shutdown();
}

// A raw hop exchange, for asking the relay things the client would not ask.
asio::awaitable<Result<HopMessage>> ask_relay(Host& host, const Multiaddr& relay_addr,
                                              HopMessage ask) {
  // Takes the connection itself, since the hop stream must be opened to the relay and not to a
  // peer behind it.
  auto conn = co_await host.dial_connection(relay_addr);
  // A failure of the dial, stream, write or read comes back as an error. A refusal by the relay
  // does not: it is a decoded message whose status the caller inspects.
  if (!conn) co_return std::move(conn).error();
  std::vector<std::string> protocols{std::string(relay::kHopProtocol)};
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return std::move(s).error();
  auto bytes = relay::encode(ask);
  auto w = co_await detail::write_length_prefixed(*s->stream, bytes);
  if (!w) co_return std::move(w).error();
  // The reply's length prefix is held to kMaxMessage, so a wrong length cannot make the read grow
  // without bound.
  auto r = co_await detail::read_length_prefixed(*s->stream, relay::kMaxMessage, "test");
  if (!r) co_return std::move(r).error();
  co_return relay::decode_hop(*r);
}

// An error or a reply without a status becomes `unused`, which none of these tests expects, so
// either one fails the comparison instead of dereferencing nothing.
Status status_of(const Result<HopMessage>& r) {
  return r ? r->status.value_or(Status::unused) : Status::unused;
}

// One relay, one node reachable only through it and three dialers. The dialers make no
// reservation; only the node being reached needs one.
TEST(Relay, NodeBehindRelayIsReachedThroughCircuitsFromAFiveNodeNetwork) {
  asio::io_context io;
  RelayNode relay_node(io, relay::ServerConfig{});
  RelayNode behind(io), b(io), c(io), d(io);
  std::vector<RelayNode*> others{&b, &c, &d};
  run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await relay_node.host.listen(test::loopback_any_port()));
        for (auto* n : others) CO_ASSERT_OK(co_await n->host.listen(test::loopback_any_port()));
        // The node behind the relay has no listener of its own: only the circuit.
        auto circuit_listen = relay_node.tcp_addr();
        circuit_listen.push(Protocol::p2p_circuit);
        auto addrs = co_await behind.host.listen(circuit_listen);
        CO_ASSERT_OK(addrs);
        // One relay address to listen on must yield one circuit address.
        CO_ASSERT_EQ(addrs->size(), 1u);
        EXPECT_TRUE(is_relayed(addrs->front()));
        // The address must be announced as an event too, not only returned from listen.
        auto announced = co_await behind.log.wait_for<NewListenAddr>(
            [](const NewListenAddr& e) { return is_relayed(e.addr); });
        EXPECT_TRUE(announced);

        Multiaddr target = addrs->front();
        target.push_p2p(behind.host.local_peer_id());
        // The dialers go in turn, each over a circuit of its own. Each sends 300,000 bytes and
        // gets them back, so the default server limits have to let that much through.
        for (auto* n : others) {
          auto peer = co_await n->host.dial(target);
          CO_ASSERT_OK(peer);
          EXPECT_EQ(*peer, behind.host.local_peer_id());
          std::vector<std::string> protocols{test::kEchoStream};
          auto s = co_await n->host.open_stream(*peer, std::move(protocols));
          CO_ASSERT_OK(s);
          auto payload = test::pattern(300'000);
          auto back = co_await test::echo_roundtrip(*s->stream, payload);
          CO_ASSERT_OK(back);
          EXPECT_EQ(*back, payload);
        }
        EXPECT_EQ(relay_node.server->counts().reservations, 1u);
        auto inbound = behind.log.all<ConnectionEstablished>();
        std::size_t relayed = 0;
        // The node's own connection to the relay is outbound and thus left out; what remains is
        // one relayed inbound connection per dialer.
        for (const auto& e : inbound)
          if (!e.connection.outbound && is_relayed(e.connection.remote_addr)) ++relayed;
        EXPECT_EQ(relayed, 3u);
        std::vector<RelayNode*> everyone{&relay_node, &behind, &b, &c, &d};
        co_await stop_all(everyone);
      }(),
      30s);
}

TEST(Relay, ReservationsBeyondTheirLimitsAreRefused) {
  asio::io_context io;
  relay::ServerConfig cfg;
  cfg.max_reservations = 2;
  // With an hour between permits, nothing refills during the test, so each peer has exactly three
  // attempts.
  cfg.reservation_rate_per_peer = {3, std::chrono::hours(1)};
  RelayNode relay_node(io, cfg);
  RelayNode a(io), b(io), c(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(co_await relay_node.host.listen(test::loopback_any_port()));
    auto raddr = relay_node.tcp_addr();
    HopMessage reserve;
    reserve.type = HopMessage::Type::reserve;
    // Three reservations of one peer on its connection: the first and two renewals...
    for (int i = 0; i < 3; ++i) {
      // Renewals spend permits but take no further place in the total: if these three counted
      // separately, they would exceed max_reservations and b could not be accepted below.
      auto r = co_await ask_relay(a.host, raddr, reserve);
      EXPECT_EQ(status_of(r), Status::ok) << i;
    }
    // ...and the fourth finds its bucket empty.
    auto r = co_await ask_relay(a.host, raddr, reserve);
    EXPECT_EQ(status_of(r), Status::reservation_refused);
    // Two reservations in total.
    EXPECT_EQ(status_of(co_await ask_relay(b.host, raddr, reserve)), Status::ok);
    // c has made no attempt before, so its own bucket is full; the refusal comes from the total of
    // two, held by a and b.
    EXPECT_EQ(status_of(co_await ask_relay(c.host, raddr, reserve)), Status::reservation_refused);
    EXPECT_EQ(relay_node.server->counts().reservations, 2u);
    auto denied = relay_node.log.all<RelayServerEvent>();
    EXPECT_TRUE(std::any_of(denied.begin(), denied.end(), [](const RelayServerEvent& e) {
      return e.what.find("RESERVATION_REFUSED") != std::string::npos;
    }));
    // A reservation ends with its connection.
    co_await b.host.disconnect(relay_node.host.local_peer_id());
    // The relay learns of the disconnect in its own time, so the count is polled for up to 20
    // seconds. The check after it then reports the actual number if the wait ran out.
    std::function<bool()> one_left = [&] { return relay_node.server->counts().reservations <= 1; };
    co_await test::eventually(one_left, 20s);
    EXPECT_EQ(relay_node.server->counts().reservations, 1u);
    std::vector<RelayNode*> everyone{&relay_node, &a, &b, &c};
    co_await stop_all(everyone);
  }());
}

// Two different limits answer with the same status here, so each step is arranged so that only one
// of them can be the cause.
TEST(Relay, CircuitsBeyondTheirLimitsAreRefused) {
  asio::io_context io;
  relay::ServerConfig cfg;
  cfg.max_circuits_per_peer = 1;
  // Two permits for the whole test, as an hour passes before another comes. They go from 2 to 1
  // with b's circuit and from 1 to 0 with d's.
  cfg.circuit_rate_per_ip = {2, std::chrono::hours(1)};
  cfg.circuit_bytes = 64 * 1024;
  RelayNode relay_node(io, cfg);
  RelayNode behind(io), b(io), c(io), d(io);
  run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await relay_node.host.listen(test::loopback_any_port()));
        auto raddr = relay_node.tcp_addr();
        HopMessage connect;
        connect.type = HopMessage::Type::connect;
        // The same request is sent by b, c and d, so the answers differ only through the relay's
        // state. The first, refused for want of a reservation, must take no permit, or d's would
        // fail later.
        connect.peer = relay::PeerInfo{behind.host.local_peer_id(), {}};
        // No reservation yet.
        EXPECT_EQ(status_of(co_await ask_relay(b.host, raddr, connect)), Status::no_reservation);

        auto listen_addr = raddr;
        listen_addr.push(Protocol::p2p_circuit);
        auto addrs = co_await behind.host.listen(listen_addr);
        CO_ASSERT_OK(addrs);
        Multiaddr target = addrs->front();
        target.push_p2p(behind.host.local_peer_id());

        // One circuit per peer: b's holds the slot while it is open...
        auto first = co_await b.host.dial(target);
        CO_ASSERT_OK(first);
        std::vector<std::string> protocols{test::kEchoStream};
        // The stream stays in scope so that the circuit is in use when c asks, and the oversized
        // echo below is sent over it.
        auto s = co_await b.host.open_stream(*first, protocols);
        CO_ASSERT_OK(s);
        // ...so the relay refuses c's.
        auto second = co_await ask_relay(c.host, raddr, connect);
        // One permit is still left at this point, so the refusal is due to the single circuit
        // allowed per peer.
        EXPECT_EQ(status_of(second), Status::resource_limit_exceeded);

        std::function<bool()> no_circuits = [&] {
          return relay_node.server->counts().circuits == 0;
        };
        // More bytes than a circuit may carry: the relay resets it.
        auto big = test::pattern(256 * 1024);
        auto back = co_await test::echo_roundtrip(*s->stream, big);
        // 256 KiB is four times the 64 KiB allowed. The reset may surface as an error or as
        // incomplete data, so the test only demands that the whole payload did not come back.
        EXPECT_FALSE(back && *back == big);
        co_await test::eventually(no_circuits, 20s);
        // The slot has to be free before d asks, or d would be refused for the circuit limit and
        // its permit never tested.
        EXPECT_EQ(relay_node.server->counts().circuits, 0u);

        // The circuit bucket of the source IP (every node is on 127.0.0.1) holds two permits:
        // b's circuit took one (c's refusal took none), d's takes the other, then none is left.
        auto third = co_await ask_relay(d.host, raddr, connect);
        EXPECT_EQ(status_of(third), Status::ok);
        // Ends d's circuit. The wait that follows is essential: with the slot free again, the last
        // refusal can only come from the empty bucket.
        co_await d.host.disconnect(relay_node.host.local_peer_id());
        co_await test::eventually(no_circuits, 20s);
        auto fourth = co_await ask_relay(c.host, raddr, connect);
        EXPECT_EQ(status_of(fourth), Status::resource_limit_exceeded);
        std::vector<RelayNode*> everyone{&relay_node, &behind, &b, &c, &d};
        co_await stop_all(everyone);
      }(),
      30s);
}

// second_relay is itself reachable only through relay_node, so a request to it arrives over a
// circuit. The same default config grants a reservation when asked directly, which rules out the
// limits as the cause.
TEST(Relay, ReservationOverARelayedConnectionIsDenied) {
  asio::io_context io;
  RelayNode relay_node(io, relay::ServerConfig{});
  RelayNode second_relay(io, relay::ServerConfig{});
  RelayNode behind(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(co_await relay_node.host.listen(test::loopback_any_port()));
    auto listen_addr = relay_node.tcp_addr();
    listen_addr.push(Protocol::p2p_circuit);
    // The second relay has only a relayed address: reserving there goes over a circuit.
    auto addrs = co_await second_relay.host.listen(listen_addr);
    CO_ASSERT_OK(addrs);
    Multiaddr via = addrs->front();
    via.push_p2p(second_relay.host.local_peer_id());
    auto conn = co_await behind.host.dial_connection(via);
    CO_ASSERT_OK(conn);
    // Confirms the premise: over a direct connection the denial below would prove nothing about
    // relayed ones.
    EXPECT_TRUE(is_relayed(conn->info().remote_addr));
    // Reserves on this very connection, so the request cannot take another route to the relay.
    auto rsv = co_await relay::reserve(*conn, 5000ms);
    CO_ASSERT_FALSE(rsv);
    // A timeout would fail the reservation as well, so the message must name the status that the
    // relay answered with.
    EXPECT_NE(rsv.error().message().find("PERMISSION_DENIED"), std::string::npos)
        << rsv.error().message();
    std::vector<RelayNode*> everyone{&relay_node, &second_relay, &behind};
    co_await stop_all(everyone);
  }());
}

}  // namespace
}  // namespace zelk::p2p
