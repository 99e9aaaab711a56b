// Interoperability with the JavaScript libp2p peer (tests/p2p/js) for the relay, hole
// punching and WebSocket: a reservation of ours on its relay with a circuit through it,
// WebSocket connections both ways, and the hole-punching protocol offered and negotiated.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "js_peer.h"
#include "p2p/dcutr.h"
#include "p2p/identify.h"
#include "p2p/ping.h"
#include "p2p/relay/client.h"
#include "p2p/websocket/transport.h"
#include "p2p_support.h"
#include "stream_echo.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// One peer of ours with the behaviours these tests exercise, plus an echo handler and an event
// log. The host is declared first because the behaviours are built on it, and reverse destruction
// takes them down before it.
struct InteropNode {
  explicit InteropNode(asio::io_context& io)
      : host(io.get_executor(), HostConfig{}),
        identify(host, identify::Config{"/zelk-interop/1.0.0", "zelk-interop/0.1"}),
        ping(host, ping::Config{1000ms, 5000ms}),
        relay_client(host),
        dcutr(host) {
    // Added before a test listens or dials, since the /ws addresses below need it. If it cannot be
    // made, the failure is recorded and the node carries on without it.
    auto ws = websocket::make_transport(io.get_executor());
    EXPECT_TRUE(ws);
    if (ws) host.add_transport(*ws);
    test::serve_echo(host);
    // Nothing awaits the collector; it starts once io runs, ahead of the events that the tests
    // look up later.
    asio::co_spawn(io, log.collect(host), asio::detached);
  }
  Host host;
  identify::Behaviour identify;
  ping::Behaviour ping;
  relay::Client relay_client;
  dcutr::Behaviour dcutr;
  test::EventLog log;
};

class RelayInterop : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so no test starts a peer
  // that cannot run.
  void SetUp() override {
    auto dir = test::js_peer_dir();
    ASSERT_TRUE(dir) << dir.error().message();  // no silent pass without the JS packages
  }
};

asio::awaitable<void> echo_with(Host& host, const PeerId& peer, std::size_t bytes) {
  std::vector<std::string> protocols{test::kEchoStream};
  auto s = co_await host.open_stream(peer, std::move(protocols));
  CO_ASSERT_OK(s);
  auto payload = test::pattern(bytes);
  auto back = co_await test::echo_roundtrip(*s->stream, payload);
  CO_ASSERT_OK(back);
  // The sizes are compared separately so that a short echo reports both numbers, while the content
  // check gives only true or false.
  EXPECT_EQ(back->size(), payload.size());
  EXPECT_TRUE(*back == payload);
}

// `behind` holds the reservation and `caller` has no link to it except through the relay, so a
// successful echo has to have crossed the circuit.
TEST_F(RelayInterop, OurReservationOnAJavaScriptRelayCarriesACircuit) {
  asio::io_context io;
  InteropNode behind(io), caller(io);
  auto js = test::JsPeer::start(io);
  ASSERT_TRUE(js) << js.error().message();
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await (*js)->next("ready"));
        auto relay_addr = Multiaddr::parse((*js)->addr());
        CO_ASSERT_OK(relay_addr);
        // Listening on the relay's address with p2p-circuit appended is what asks for the
        // reservation; no separate call is made.
        Multiaddr listen_on = *relay_addr;
        listen_on.push(Protocol::p2p_circuit);
        auto addrs = co_await behind.host.listen(listen_on);
        CO_ASSERT_OK(addrs);
        CO_ASSERT_FALSE(addrs->empty());
        for (const auto& a : *addrs) EXPECT_TRUE(is_relayed(a)) << a.to_string();
        // Read without waiting: the client's event has to be in the log by the time listen has
        // returned.
        auto accepted = behind.log.all<RelayClientEvent>();
        EXPECT_FALSE(accepted.empty());

        // Another node of ours reaches it through the JavaScript relay (within the relay's
        // default data limit).
        Multiaddr target = listen_on;
        // The target reads relay address, p2p-circuit, then the id of `behind`. The dial must
        // therefore yield the id of `behind` and not the relay's.
        target.push_p2p(behind.host.local_peer_id());
        auto peer = co_await caller.host.dial(target);
        CO_ASSERT_OK(peer);
        EXPECT_EQ(*peer, behind.host.local_peer_id());
        // The echo crosses the relay twice: 20,000 bytes out and 20,000 back.
        co_await echo_with(caller.host, *peer, 20'000);

        co_await behind.host.shutdown();
        co_await caller.host.shutdown();
      }(),
      60s);
}

// `us` only dials and `listener` only listens, so the outbound event is sought in one log and the
// inbound event in the other.
TEST_F(RelayInterop, WebSocketConnectionsBothWays) {
  asio::io_context io;
  InteropNode us(io), listener(io);
  auto js = test::JsPeer::start(io);
  ASSERT_TRUE(js) << js.error().message();
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await (*js)->next("ready"));
        // The last address containing /ws wins; with none, the string stays empty and the check
        // below ends the test before a dial.
        std::string js_ws;
        for (const auto& a : (*js)->addrs())
          if (a.find("/ws") != std::string::npos) js_ws = a;
        CO_ASSERT_TRUE(!js_ws.empty());
        auto js_addr = Multiaddr::parse(js_ws);
        CO_ASSERT_OK(js_addr);
        // The id is appended only when missing, so the address never names the peer twice: .../ws
        // becomes .../ws/p2p/<id>.
        if (!js_addr->peer_id()) js_addr->push_p2p(*PeerId::parse((*js)->peer_id()));

        // We dial its WebSocket listener.
        auto peer = co_await us.host.dial(*js_addr);
        CO_ASSERT_OK(peer);
        // A working echo alone would not show which transport carried it, so the remote address
        // must contain ws too.
        std::function<bool(const ConnectionEstablished&)> outbound_ws =
            [](const ConnectionEstablished& e) {
              return e.connection.outbound && e.connection.remote_addr.has(Protocol::ws);
            };
        EXPECT_TRUE(co_await us.log.wait_for<ConnectionEstablished>(outbound_ws));
        // 1,048,576 + 777 = 1,049,353 bytes: more than a mebibyte and not a round size, so the
        // tail is a partial block.
        co_await echo_with(us.host, *peer, (1 << 20) + 777);

        // It dials ours (another node of ours, which it has no connection to yet).
        auto ours = co_await listener.host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
        CO_ASSERT_OK(ours);
        // Port 0 lets the system choose, so the address to hand over is taken from the listen
        // result.
        Multiaddr our_ws = ours->front();
        our_ws.push_p2p(listener.host.local_peer_id());
        (*js)->send({{"cmd", "echo"},
                     {"addr", our_ws.to_string()},
                     {"protocol", test::kEchoStream},
                     {"size", 300000}});
        auto echoed = co_await (*js)->next("echo", 30s);
        // Our side's errors are reported before the echo is checked, because a failed check there
        // ends the test and would hide the cause.
        for (const auto& e : listener.log.all<IncomingConnectionError>())
          ADD_FAILURE() << "inbound connection failed: " << e.error.message();
        CO_ASSERT_OK(echoed);
        EXPECT_TRUE((*echoed)["ok"].get<bool>()) << echoed->dump();
        // The mirror of the earlier predicate: the connection must be inbound, which shows that
        // the JavaScript peer dialled.
        std::function<bool(const ConnectionEstablished&)> inbound_ws =
            [](const ConnectionEstablished& e) {
              return !e.connection.outbound && e.connection.remote_addr.has(Protocol::ws);
            };
        EXPECT_TRUE(co_await listener.log.wait_for<ConnectionEstablished>(inbound_ws));
        co_await us.host.shutdown();
        co_await listener.host.shutdown();
      }(),
      60s);
}

// Checks the advertisement in both directions and then the negotiation; no hole is punched here,
// as the two peers are already connected directly.
TEST_F(RelayInterop, HolePunchingProtocolIsOfferedAndNegotiated) {
  asio::io_context io;
  InteropNode us(io);
  auto js = test::JsPeer::start(io);
  ASSERT_TRUE(js) << js.error().message();
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await (*js)->next("ready"));
        auto js_addr = Multiaddr::parse((*js)->addr());
        CO_ASSERT_OK(js_addr);
        CO_ASSERT_OK(co_await us.host.listen(test::loopback_any_port()));
        auto peer = co_await us.host.dial(*js_addr);
        CO_ASSERT_OK(peer);
        const std::string dcutr_id(dcutr::kProtocolId);

        // It sees ours over identify...
        auto id = co_await (*js)->next("identify");
        CO_ASSERT_OK(id);
        // Mind the names: `theirs` is the list the JavaScript peer received, so it holds our
        // protocols, while `ours` below is the event we received and holds its protocols.
        const auto& theirs = (*id)["protocols"];
        EXPECT_NE(std::find(theirs.begin(), theirs.end(), dcutr_id), theirs.end()) << id->dump();
        // ...we see its...
        std::function<bool(const IdentifyReceived&)> from_js = [&](const IdentifyReceived& r) {
          return r.peer == *peer;
        };
        auto ours = co_await us.log.wait_for<IdentifyReceived>(from_js);
        CO_ASSERT_TRUE(ours);
        const auto& p = ours->info.protocols;
        EXPECT_NE(std::find(p.begin(), p.end(), dcutr_id), p.end());
        // The peer must also advertise the hop protocol, as a relay does; the circuit test above
        // depends on that role.
        EXPECT_NE(std::find(p.begin(), p.end(), std::string(relay::kHopProtocol)), p.end());
        // ...and a stream agrees on it.
        std::vector<std::string> protocols{dcutr_id};
        auto s = co_await us.host.open_stream(*peer, std::move(protocols));
        CO_ASSERT_OK(s);
        // Agreement on the name is all that is tested; the stream is dropped without a message
        // being sent on it.
        EXPECT_EQ(s->protocol, dcutr_id);
        co_await us.host.shutdown();
      }(),
      60s);
}

}  // namespace
}  // namespace zelk::p2p
