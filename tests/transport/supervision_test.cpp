// The transport task's periodic duties on real nodes: the relay reservation kept across a
// relay restart, a sticky peer redialled through the relay, and the bootstrap watchdog.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node_support.h"

namespace zelk::transport::nodes {
namespace {

namespace ev = node::node_event;

// A node with a fixed identity on a fixed port (0: any), so that it can come back as itself.
NodeConfig fixed_node(const p2p::Keypair& key, std::uint16_t port) {
  NodeConfig c = loopback_config();
  c.keypair = key;
  c.listen_addrs = {p2p::tcp_multiaddr("127.0.0.1", port)};
  return c;
}

std::uint16_t port_of(const p2p::Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (c.protocol == p2p::Protocol::tcp)
      return static_cast<std::uint16_t>(std::stoi(c.value_text()));
  return 0;
}

// Keeps a port of 127.0.0.1 from going to another socket (another test's listener, or the
// local end of some connection) while the node that listened there is away, so that it can
// come back on it: bound and never listening, a dial to it is still refused. Best effort:
// when the port is already taken, nothing is held.
class PortHold {
 public:
  PortHold(asio::io_context& io, std::uint16_t port) : socket_(io) {
    boost::system::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  }
  // Frees the port for the node's return.
  void release() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::ip::tcp::socket socket_;
};

template <class S>
asio::awaitable<bool> relay_status_is(const NodeHandle& n) {
  auto op = n.get_relay_status();
  auto st = co_await std::move(op);
  co_return st && st->size() == 1 && std::holds_alternative<S>(st->front().status);
}

TEST(TransportSupervision, RelayReservationIsRenewedAfterTheRelayRestarts) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        auto relay_key = p2p::Keypair::generate();
        NodeConfig rc = fixed_node(relay_key, 0);
        rc.enable_relay_server = true;
        auto relay = std::make_optional(co_await start_node(rc));
        auto relay_addr = co_await dial_addr(*relay);
        const std::uint16_t port = port_of(relay_addr);

        NodeConfig nc = loopback_config();
        nc.relay_addrs = {relay_addr};
        NodeHandle n = co_await start_node(nc);
        auto first = co_await relay_status_is<node::relay_status::NotStarted>(n);
        EXPECT_TRUE(first);
        auto circuit = co_await next_event<ev::NewListenAddr>(
            n.events(), 10s,
            [](const ev::NewListenAddr& e) { return e.addr.has(p2p::Protocol::p2p_circuit); });
        CO_ASSERT_TRUE(circuit.has_value());
        EXPECT_EQ(circuit->addr.to_string().rfind(relay_addr.to_string() + "/p2p-circuit", 0), 0u)
            << circuit->addr.to_string();
        auto active = [&]() { return relay_status_is<node::relay_status::Active>(n); };
        CO_ASSERT_TRUE(co_await eventually(active, 5s));
        auto status_op = n.get_relay_status();
        auto status = co_await std::move(status_op);
        EXPECT_EQ(status->front().peer_id, relay_key.peer_id().to_string());
        EXPECT_EQ(status->front().bootstrap_addr, relay_addr.to_string());

        co_await NodeHandle::shutdown(std::move(*relay));
        relay.reset();
        PortHold hold(io, port);
        auto backoff = [&]() { return relay_status_is<node::relay_status::Backoff>(n); };
        CO_ASSERT_TRUE(co_await eventually(backoff, 10s));

        NodeConfig back = fixed_node(relay_key, port);
        back.enable_relay_server = true;
        hold.release();
        relay = co_await start_node(back);
        CO_ASSERT_TRUE(co_await eventually(active, 20s));

        co_await NodeHandle::shutdown(std::move(n));
        co_await NodeHandle::shutdown(std::move(*relay));
      },
      60s);
}

TEST(TransportSupervision, StickyPeerIsRedialledThroughTheRelayAfterItComesBack) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeConfig rc = loopback_config();
        rc.enable_relay_server = true;
        NodeHandle relay = co_await start_node(rc);
        auto relay_addr = co_await dial_addr(relay);

        auto c_key = p2p::Keypair::generate();
        NodeConfig cc = fixed_node(c_key, 0);
        cc.relay_addrs = {relay_addr};
        auto c = std::make_optional(co_await start_node(cc));
        auto c_active = [&]() { return relay_status_is<node::relay_status::Active>(*c); };
        CO_ASSERT_TRUE(co_await eventually(c_active, 10s));

        NodeConfig ac = loopback_config();
        ac.bootstrap_peers = {relay_addr};
        NodeHandle a = co_await start_node(ac);
        auto through_relay = *p2p::Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit/p2p/" +
                                                    c_key.peer_id().to_string());
        CO_ASSERT_OK(co_await a.dial(through_relay));
        auto is_c = [&](const ev::PeerConnected& e) { return e.peer == c_key.peer_id(); };
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 10s, is_c)).has_value());
        CO_ASSERT_OK(co_await a.mark_sticky(c_key.peer_id()));

        // C goes away and comes back as itself, with a new reservation on the relay.
        co_await NodeHandle::shutdown(std::move(*c));
        c.reset();
        auto gone = [&](const ev::PeerDisconnected& e) { return e.peer == c_key.peer_id(); };
        CO_ASSERT_TRUE(
            (co_await next_event<ev::PeerDisconnected>(a.events(), 10s, gone)).has_value());
        c = co_await start_node(cc);
        CO_ASSERT_TRUE(co_await eventually(c_active, 10s));
        // A never dials C itself: its sticky redial goes through the relay.
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 20s, is_c)).has_value());

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(*c));
        co_await NodeHandle::shutdown(std::move(relay));
      },
      60s);
}

TEST(TransportSupervision, BootstrapWatchdogRedialsALostBootstrapNodeAndSaysSoOnce) {
  ::testing::internal::CaptureStderr();
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        auto b_key = p2p::Keypair::generate();
        NodeConfig bc = fixed_node(b_key, 0);
        auto b = std::make_optional(co_await start_node(bc));
        auto b_addr = co_await dial_addr(*b);
        NodeConfig ac = loopback_config();
        ac.bootstrap_peers = {b_addr, *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")};
        NodeHandle a = co_await start_node(ac);
        auto is_b = [&](const ev::PeerConnected& e) { return e.peer == b_key.peer_id(); };
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 5s, is_b)).has_value());

        co_await NodeHandle::shutdown(std::move(*b));
        b.reset();
        PortHold hold(io, port_of(b_addr));
        // B stays away over the watchdog's first round, 30 s after A started.
        co_await pause(32s);
        hold.release();
        NodeConfig bc_again = fixed_node(b_key, port_of(b_addr));
        b = co_await start_node(bc_again);
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 40s, is_b)).has_value());
        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(*b));
      },
      80s);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t first = err.find("⚠ bootstrap 失联（重连中）\n");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("⚠ bootstrap 失联（重连中）", first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace zelk::transport::nodes
