// Hole punching (DCUtR): the messages, and two firewalled hosts in network namespaces of the
// test's own that reach each other first through a relay, then directly.
#include "p2p/dcutr.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/detail/tcp_transport.h"
#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p_support.h"
#include "stream_echo.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Encodes a message and decodes it back, then feeds the decoder hand-made bytes. A missing or
// unknown type fails the whole message, while a bad address costs just that address.
TEST(DcutrMessages, RoundTripAndRefusals) {
  dcutr::HolePunch m{dcutr::HolePunch::Type::connect,
                     {*Multiaddr::parse("/ip4/192.0.2.1/tcp/4001"),
                      *Multiaddr::parse("/ip6/2001:db8::1/tcp/4001")}};
  auto back = dcutr::decode(dcutr::encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, dcutr::HolePunch::Type::connect);
  EXPECT_EQ(back->observed_addrs, m.observed_addrs);
  // 0x08 is the protobuf tag of field 1 as a varint, and 0xAC 0x02 is its value: the low seven
  // bits give 44, the second byte adds 2 * 128 = 256, together 300.
  auto sync = dcutr::decode(std::vector<std::uint8_t>{0x08, 0xAC, 0x02});  // type 300
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, dcutr::HolePunch::Type::sync);
  EXPECT_FALSE(dcutr::decode(std::vector<std::uint8_t>{}));            // no type
  EXPECT_FALSE(dcutr::decode(std::vector<std::uint8_t>{0x08, 0x01}));  // unknown type
  // Junk addresses are dropped, not fatal.
  auto junk = dcutr::decode(std::vector<std::uint8_t>{0x08, 0x64, 0x12, 0x02, 0xff, 0xff});
  // The message has a valid type (0x64 = 100) and one two-byte entry in field 2, so decoding must
  // succeed with an empty address list.
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->observed_addrs.empty());
}

// Three network namespaces: a relay in the middle routing between two subnets, and a peer
// on each side whose firewall drops every new inbound TCP connection.
class PunchNetwork {
 public:
  // The process id keeps test processes running side by side apart. Cut to five digits it gives
  // names of at most eight characters, nine with the link suffix added in make(), within Linux's
  // limit of 15 for interface names.
  PunchNetwork() {
    std::string id = std::to_string(getpid() % 100000);
    relay_ns_ = "zkr" + id;
    a_ns_ = "zka" + id;
    b_ns_ = "zkb" + id;
  }
  // Deletes by name whether or not make() got that far; the complaints about namespaces that do
  // not exist are thrown away.
  ~PunchNetwork() {
    for (const auto& ns : {relay_ns_, a_ns_, b_ns_})
      std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
  }

  // Empty on success, else why the network could not be made.
  std::string make() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0)
      return "needs the ip and nft commands (iproute2, nftables)";
    // With set -e the first failing command ends the script with a non-zero status, so a
    // half-built network is reported as a failure.
    std::string script = "set -e\n";
    script += "ip netns add " + relay_ns_ + "\n";
    // Replies to connections opened from inside pass, and a new inbound TCP connection is dropped
    // without an answer. A punch works because an outgoing SYN makes the peer's SYN on the same
    // address pair count as part of a known connection.
    const std::string firewall =
        "table inet punch { chain in { type filter hook input priority 0; policy accept; "
        "ct state established,related accept; meta l4proto tcp ct state new drop; }; }";
    for (int side = 1; side <= 2; ++side) {
      const std::string& ns = side == 1 ? a_ns_ : b_ns_;
      std::string net = "10.231." + std::to_string(side) + ".";
      // The two ends of one veth link: for namespace zka123, zka123v goes to the peer and zka123r
      // to the relay.
      std::string inner = ns + "v", outer = ns + "r";
      script += "ip netns add " + ns + "\n";
      script += "ip link add " + inner + " type veth peer name " + outer + "\n";
      script += "ip link set " + inner + " netns " + ns + "\n";
      script += "ip link set " + outer + " netns " + relay_ns_ + "\n";
      script += "ip -n " + relay_ns_ + " addr add " + net + "1/24 dev " + outer + "\n";
      script += "ip -n " + relay_ns_ + " link set " + outer + " up\n";
      script += "ip -n " + ns + " addr add " + net + "2/24 dev " + inner + "\n";
      script += "ip -n " + ns + " link set " + inner + " up\n";
      script += "ip -n " + ns + " link set lo up\n";
      script += "ip -n " + ns + " route add default via " + net + "1\n";
      script += "echo '" + firewall + "' | ip netns exec " + ns + " nft -f -\n";
    }
    script += "ip -n " + relay_ns_ + " link set lo up\n";
    // The peers' default routes lead to the relay's namespace, which must forward packets between
    // the subnets. Without this a direct connection would have no path, punched or not.
    script += "ip netns exec " + relay_ns_ + " sysctl -qw net.ipv4.ip_forward=1\n";
    // The quoted heredoc marker stops the outer shell from expanding anything in the script, so
    // the firewall's own quotes and braces reach bash unchanged as one argument.
    std::string cmd = "bash -c \"$(cat <<'ZELK_EOF'\n" + script + "ZELK_EOF\n)\" >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
      return "could not create network namespaces, veth links or nftables rules here";
    return {};
  }

  const std::string& relay_ns() const { return relay_ns_; }
  const std::string& a_ns() const { return a_ns_; }
  const std::string& b_ns() const { return b_ns_; }

 private:
  std::string relay_ns_, a_ns_, b_ns_;
};

// Moves the calling thread into a network namespace: its new sockets live there.
bool enter_netns(const std::string& name) {
  int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves just this thread, so threads of the same process can sit in different namespaces.
  // The descriptor is not needed once the move is done.
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Runs `task` on a fresh io_context in its own thread, inside a network namespace.
template <class F>
std::thread in_netns(std::string ns, F task) {
  // The thread owns `task` for as long as the loop runs: a coroutine made from a lambda reads its
  // captures from the lambda object, which must outlive it. What the task captured by reference
  // must live until the thread is joined.
  return std::thread([ns = std::move(ns), task = std::move(task)]() mutable {
    if (!enter_netns(ns)) {
      ADD_FAILURE() << "cannot enter network namespace " << ns;
      return;
    }
    asio::io_context io;
    // The end of the task, by return or exception, stops the loop even if background work such as
    // an event collector is still pending. The 60 s bound below keeps a stuck task from blocking
    // the join.
    asio::co_spawn(io, task(io), [&io](std::exception_ptr) { io.stop(); });
    io.run_for(60s);
  });
}

// Polls every 20 ms, since the flag is set from a thread with another io_context. It returns the
// same way on success and on timeout, so callers that care must check the flag. The default of 40
// s outlasts the 30 s waits for a punch event.
asio::awaitable<void> wait_until(std::atomic<bool>& flag, std::chrono::milliseconds limit = 40s) {
  auto ex = co_await asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until) {
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(detail::kAsTuple);
  }
}

// The host is declared first because the relay client and the hole punching behaviour are built on
// it. The log is used in the constructor's body, when all members exist.
struct PunchNode {
  PunchNode(asio::io_context& io, HostConfig cfg = {})
      : host(io.get_executor(), std::move(cfg)), client(host), dcutr(host) {
    test::serve_echo(host);
    asio::co_spawn(io, log.collect(host), asio::detached);
  }
  Host host;
  relay::Client client;
  dcutr::Behaviour dcutr;
  test::EventLog log;
};

TEST(Dcutr, FirewalledPeersPunchADirectConnectionThroughTheirRelayedOne) {
  PunchNetwork net;
  if (auto why = net.make(); !why.empty()) GTEST_SKIP() << "hole punching test skipped: " << why;

  // The promises carry a listening port and peer id out of a node's thread; port 0 means that it
  // could not listen.
  std::promise<std::pair<std::uint16_t, PeerId>> relay_ready;
  std::promise<std::pair<std::uint16_t, PeerId>> b_ready;
  // `done` keeps the relay and B running until A has finished, and `b_punched` tells A that B has
  // seen its own success.
  std::atomic<bool> done{false};
  std::atomic<bool> b_punched{false};

  auto relay_thread = in_netns(net.relay_ns(), [&](asio::io_context& io) -> asio::awaitable<void> {
    Host host(io.get_executor(), HostConfig{});
    relay::Server server(host);
    test::EventLog log;
    asio::co_spawn(io, log.collect(host), asio::detached);
    auto addrs = co_await host.listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
    if (!addrs) {
      ADD_FAILURE() << addrs.error().message();
      relay_ready.set_value({0, host.local_peer_id()});
      co_return;
    }
    auto port = detail::tcp_endpoint(addrs->front())->port();
    relay_ready.set_value({port, host.local_peer_id()});
    co_await wait_until(done);
    co_await host.shutdown();
  });
  auto [relay_port, relay_id] = relay_ready.get_future().get();
  ASSERT_NE(relay_port, 0);
  auto relay_via = [&, relay_port = relay_port, relay_id = relay_id](int side) {
    auto a = *Multiaddr::parse("/ip4/10.231." + std::to_string(side) + ".1/tcp/" +
                               std::to_string(relay_port));
    return a.push_p2p(relay_id).push(Protocol::p2p_circuit);
  };

  // B: behind its firewall, reachable only through the relay; it starts the upgrade.
  auto b_thread = in_netns(net.b_ns(), [&](asio::io_context& io) -> asio::awaitable<void> {
    PunchNode b(io);
    auto tcp = co_await b.host.listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
    auto circuit = co_await b.host.listen(relay_via(2));
    if (!tcp || !circuit) {
      ADD_FAILURE() << (tcp ? circuit.error().message() : tcp.error().message());
      b_ready.set_value({0, b.host.local_peer_id()});
      co_return;
    }
    b_ready.set_value({detail::tcp_endpoint(tcp->front())->port(), b.host.local_peer_id()});
    auto punched =
        co_await b.log.wait_for<HolePunchEvent>([](const HolePunchEvent& e) { return true; }, 30s);
    EXPECT_TRUE(punched && punched->outcome.has_value())
        << (punched ? punched->outcome.error().message() : "no hole punch event at B");
    b_punched = punched && punched->outcome.has_value();
    co_await wait_until(done);
    co_await b.host.shutdown();
  });
  auto [b_port, b_id] = b_ready.get_future().get();
  if (b_port == 0) {
    // Releases the relay from its wait, so that the join does not last until the wait's limit.
    done = true;
    relay_thread.join();
    b_thread.join();
    FAIL() << "B could not listen";
  }

  // A: dials B, first directly (the firewall drops it), then through the relay.
  auto a_thread = in_netns(
      net.a_ns(), [&, b_port = b_port, b_id = b_id](asio::io_context& io) -> asio::awaitable<void> {
        HostConfig cfg;
        // Dropped SYNs get no answer, so the direct dial below can end only by timeout; a short
        // one keeps the test quick.
        cfg.connect_timeout = 2s;
        PunchNode a(io, cfg);
        CO_ASSERT_OK(co_await a.host.listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
        auto direct = *Multiaddr::parse("/ip4/10.231.2.2/tcp/" + std::to_string(b_port));
        direct.push_p2p(b_id);
        // Shows that the firewall works. If this dial got through, a direct connection later on
        // would prove nothing about punching.
        auto refused = co_await a.host.dial(direct);
        EXPECT_FALSE(refused) << "the firewall let a direct dial through";

        auto via_relay = relay_via(1);
        via_relay.push_p2p(b_id);
        auto peer = co_await a.host.dial(via_relay);
        CO_ASSERT_OK(peer);
        auto punched = co_await a.log.wait_for<HolePunchEvent>(
            [](const HolePunchEvent& e) { return true; }, 30s);
        CO_ASSERT_TRUE(punched);
        CO_ASSERT_OK(punched->outcome);
        // The punch outcome is only a connection id; the matching establishment event supplies the
        // remote address to check.
        auto conns = a.log.all<ConnectionEstablished>();
        auto it = std::find_if(conns.begin(), conns.end(), [&](const ConnectionEstablished& e) {
          return e.connection.id == *punched->outcome;
        });
        CO_ASSERT_TRUE(it != conns.end());
        EXPECT_FALSE(is_relayed(it->connection.remote_addr));
        EXPECT_EQ(it->connection.remote_addr.to_string(),
                  "/ip4/10.231.2.2/tcp/" + std::to_string(b_port));

        // New streams take the direct connection.
        std::vector<std::string> protocols{test::kEchoStream};
        auto s = co_await a.host.open_stream(b_id, std::move(protocols));
        CO_ASSERT_OK(s);
        // A first reached B through the relay, so the id shows which connection carries the
        // stream.
        EXPECT_EQ(s->connection, *punched->outcome);
        auto payload = test::pattern(100'000);
        auto back = co_await test::echo_roundtrip(*s->stream, payload);
        CO_ASSERT_OK(back);
        EXPECT_TRUE(*back == payload);
        // Lets B record its own outcome before A shuts down and takes the connection away.
        co_await wait_until(b_punched, 10s);
        done = true;
        co_await a.host.shutdown();
      });
  a_thread.join();
  // A failed CO_ASSERT leaves A's coroutine before it sets the flag. Setting it again here lets B
  // and the relay end promptly.
  done = true;
  b_thread.join();
  relay_thread.join();
}

}  // namespace
}  // namespace zelk::p2p
