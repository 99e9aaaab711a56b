// Starting transport nodes, DNS seeds from a name server of the test's own, the event
// channel's and command channel's bounds, and the diagnostic lines on standard error.
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node_support.h"
#include "p2p/identify.h"
#include "support/fake_name_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "transport/dns_seeds.h"
#include "transport/protocol_impl.h"

namespace zelk::transport::nodes {
namespace {

namespace ev = node::node_event;

// Three nodes share one event loop here, and A stays up throughout because its bound port and its
// address serve both the clash and the dial from C.
TEST(TransportStart, FreshIdentitiesPortsInUseAndOptionalMembers) {
  // The capture is set up before any node starts, so the start lines fall inside it.
  zelk::test::LogCapture logs;
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        EXPECT_NE(a.local_peer_id(), b.local_peer_id());
        // The message holds the whole peer id, so B's start line cannot match and the count must
        // be exactly one.
        EXPECT_EQ(
            logs.with_message("[transport] node started, peerId = " + a.local_peer_id().to_string())
                .size(),
            1u);

        // A port already taken fails the start with the address as context.
        auto taken = co_await dial_addr(a);
        NodeConfig clash = loopback_config();
        // A is still listening on this exact port, so a second bind to it has to fail.
        clash.listen_addrs = {taken.without_peer_id()};
        auto ex = co_await asio::this_coro::executor;
        auto op = NodeHandle::start(ex, clash);
        auto failed = co_await std::move(op);
        CO_ASSERT_FALSE(failed);
        // rfind with position 0 tests only the start of the string, so a result of 0 means "begins
        // with". The text after the colon is left open, since it comes from the failure itself.
        EXPECT_EQ(failed.error().message().rfind(
                      "listen_on " + taken.without_peer_id().to_string() + ": ", 0),
                  0u)
            << failed.error().message();

        // No listen address: a node that only dials out. mDNS on, relay client off, an
        // unreachable bootstrap address: the start neither fails nor waits.
        NodeConfig quiet = loopback_config();
        quiet.listen_addrs.clear();
        quiet.enable_mdns = true;
        quiet.enable_relay_client = false;
        quiet.bootstrap_peers = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")};
        auto started = std::chrono::steady_clock::now();
        NodeHandle c = co_await start_node(quiet);
        // The bound shows that the start does not wait for the bootstrap address to be reached.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        auto addrs_op = c.get_listen_addrs();
        auto addrs = co_await std::move(addrs_op);
        EXPECT_TRUE(addrs->empty());
        // The dial needs no listener on C's side, only that A is still up.
        CO_ASSERT_OK(co_await c.dial(taken));
        auto up = co_await next_event<ev::PeerConnected>(c.events(), 5s);
        EXPECT_TRUE(up.has_value());
        // Without a relay client there is no circuit to listen on.
        auto circuit = *p2p::Multiaddr::parse(taken.to_string() + "/p2p-circuit");
        // The reply half moves into the command and the other half stays here as the only way to
        // read the outcome. The command is built by hand to hand the node a circuit address after
        // its start.
        auto [reply, box] = node::detail::make_reply<void>();
        node::NodeCommand listen = node::node_command::ListenOn{circuit, std::move(reply)};
        CO_ASSERT_OK(co_await c.send_command(std::move(listen), "send listen"));
        auto answer = co_await box->receive();
        // Two layers are checked: has_value says that the node replied at all, and the value
        // inside says whether the listen worked. A missing reply would otherwise pass for a
        // refusal.
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(*answer);

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
        co_await NodeHandle::shutdown(std::move(c));
      },
      20s);
}

TEST(TransportStart, DnsSeedsFromALocalNameServer) {
  // Declared before the server, which is built on it, so the context is destroyed last.
  asio::io_context io;
  zelk::test::LogCapture logs;
  p2p::test::FakeNameServer server(io);
  const std::string peer = p2p::Keypair::generate().peer_id().to_string();
  const std::string tcp = "/ip4/127.0.0.1/tcp/4001/p2p/" + peer;
  // Only the text marked with dnsaddr= gives an address; the second string must leave no trace in
  // the result.
  server.add_txt("_dnsaddr.seed-a.test", {"dnsaddr=" + tcp, "site-verification=abc"});
  // One string that packs several cases: a doubled prefix, leading blanks, both CRLF and LF as
  // separators, a line without a prefix and a line that is no address. Two addresses must come out
  // of its three lines.
  server.add_txt(
      "seed-b.test",
      {"dnsaddr=dnsaddr=  /ip4/10.0.0.1/tcp/5\r\n/dns4/x.example/tcp/443/wss\nnot an address"});
  p2p::test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        p2p::dns::ResolverConfig cfg;
        // Queries go to the test's own server alone, and with the hosts file cleared the machine's
        // settings cannot change the answers.
        cfg.servers = {server.address()};
        cfg.timeout = 500ms;
        cfg.hosts_file.clear();
        // The failing name stands in the middle, so the result shows that it neither ends the run
        // nor disturbs the order: the addresses of the first name come first, then those of the
        // third.
        std::vector<std::string> names{"_dnsaddr.seed-a.test", "missing.test", "seed-b.test"};
        auto op = dns_seeds::resolve_dns_seeds(names, cfg);
        auto addrs = co_await std::move(op);
        std::vector<std::string> texts;
        for (const auto& a : addrs) texts.push_back(a.to_string());
        EXPECT_EQ(texts, (std::vector<std::string>{tcp, "/ip4/10.0.0.1/tcp/5",
                                                   "/dns4/x.example/tcp/443/wss"}));
      }(),
      10s);
  server.stop();
  bool warned = false;
  // The flag is only ever or-ed, so one matching entry is enough and later entries cannot clear
  // it.
  for (const auto& e : logs.entries())
    warned |= e.target == "zelk_transport::dns_seeds" &&
              e.message.rfind("[dns-seeds] resolve missing.test failed: ", 0) == 0;
  EXPECT_TRUE(warned);

  // The second value splits at its commas into nothing but blank pieces, and all of these must be
  // dropped, not returned as empty names.
  for (const char* empty : {"", " , ,, "}) {
    zelk::test::ScopedEnv seeds("ZELK_DNS_SEEDS", std::string(empty));
    EXPECT_TRUE(dns_seeds::seed_names_from_env().empty()) << empty;
  }
  // Blanks around a name are trimmed and the blank piece in the middle is dropped, which leaves
  // two names from three pieces.
  zelk::test::ScopedEnv seeds("ZELK_DNS_SEEDS", std::string(" a.test , ,b.test"));
  EXPECT_EQ(dns_seeds::seed_names_from_env(), (std::vector<std::string>{"a.test", "b.test"}));
  // A variable that is absent is a separate case from one that is set to an empty string, and must
  // give the same empty list.
  zelk::test::ScopedEnv unset("ZELK_DNS_SEEDS", std::nullopt);
  EXPECT_TRUE(dns_seeds::seed_names_from_env().empty());
}

// The test follows back pressure from end to end: unread events park B's task, a parked task stops
// taking commands, the command channel fills and the next sender waits. Reading the events then
// undoes this in the same order.
TEST(TransportChannels, EventsAreBoundedAndADroppedReceiverDoesNotStopTheTask) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();  // nobody reads B's events for now
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        // 80 peer-exchange requests: B's task parks at the 65th undelivered event.
        auto here = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<bool>> answered;
        // The node is taken by reference and must outlive the spawned coroutine, while the shared
        // flag stays valid however long that detached coroutine runs.
        auto ask = [](const NodeHandle& from, p2p::PeerId to,
                      std::shared_ptr<bool> done) -> asio::awaitable<void> {
          protocol::PexRequest req{1};
          auto op = from.send_pex_request(to, req);
          auto r = co_await std::move(op);
          *done = r.has_value();
        };
        // 80 is well over the 64 events the channel holds, so it fills even if other events take
        // some of the slots.
        for (int i = 0; i < 80; ++i) {
          answered.push_back(std::make_shared<bool>(false));
          // The requests are spawned, not awaited in turn, because no answer can come before B's
          // events are read further down.
          asio::co_spawn(here, ask(a, b.local_peer_id(), answered.back()), asio::detached);
        }
        // The requests need time to reach B and park its task. Were the dials sent sooner, B would
        // still be taking commands and more than 32 could get through.
        co_await pause(1s);
        // B's task is blocked on its event channel: its commands wait in the channel (32), the
        // 33rd waits for room.
        std::vector<std::shared_ptr<bool>> queued;
        // The flag tells that the command was accepted, not that a connection came up: it turns
        // true while B's task is still blocked and has dialled nothing.
        auto dial = [](const NodeHandle& h, std::shared_ptr<bool> done) -> asio::awaitable<void> {
          auto addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
          auto op = h.dial(addr);
          auto r = co_await std::move(op);
          *done = r.has_value();
        };
        // One more than the channel's 32 places, so exactly one sender is left waiting.
        for (int i = 0; i < 33; ++i) {
          queued.push_back(std::make_shared<bool>(false));
          asio::co_spawn(here, dial(b, queued.back()), asio::detached);
        }
        auto sent = [&] {
          int n = 0;
          for (auto& q : queued) n += *q ? 1 : 0;
          return n;
        };
        // Reaching 32 only ends the wait early. The exact comparison after it is the real check
        // and fails both for too few and for a 33rd that slipped through.
        std::function<bool()> channel_full = [&] { return sent() >= 32; };
        co_await p2p::test::eventually(channel_full, 10s);
        EXPECT_EQ(sent(), 32);
        // Reading the events frees the task; dropping the receiver later keeps it running.
        auto events = b.take_events();
        int inbound = 0;
        // 64 of the 80 requests are read, so up to 16 are left for the task to handle after the
        // receiver is gone. A timeout ends the loop early and shows up in the count.
        for (int i = 0; i < 64; ++i) {
          auto e = co_await next_event<ev::InboundPexRequest>(events, 2s);
          if (!e) break;
          ++inbound;
          std::vector<protocol::PexPeer> none;
          // The answer is itself a command for B and shares the channel with the queued dials;
          // reading the events is what makes room for it.
          auto op = b.send_pex_response(e->request_id, none);
          (void)co_await std::move(op);
        }
        EXPECT_EQ(inbound, 64);
        { auto dropped = std::move(events); }
        // The sender that was left waiting must now have found room too.
        std::function<bool()> all_sent = [&] { return sent() == 33; };
        EXPECT_TRUE(co_await p2p::test::eventually(all_sent, 10s));
        // This needs a full round trip through B's task, so an answer proves that the task
        // outlived its event receiver.
        auto peers_op = b.get_connected_peers();
        auto peers = co_await std::move(peers_op);
        EXPECT_TRUE(peers.has_value());  // the task still answers
        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
}

// Run in a child process (ZELK_VERBOSE is read once per process): two nodes talk, and a
// peer announces a build far from ours.
TEST(TransportDiagnostics, ChildNodes) {
  // The variable is set only by the parent test, so an ordinary run of the whole suite skips this
  // body.
  if (std::getenv("ZELK_TRANSPORT_DIAG_CHILD") == nullptr)
    GTEST_SKIP() << "run by StandardErrorLines";
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.subscribe("t"));
        CO_ASSERT_OK(co_await a.dial(b_addr));
        co_await next_event<ev::PeerConnected>(a.events(), 5s);
        auto data = bytes_of("x");
        // B never subscribes to the topic, so the message has no one to go to. The call still
        // returns OK; the failure appears only as the "publish err" line that the parent looks
        // for.
        CO_ASSERT_OK(co_await a.publish("t", data));
        // A peer of another build.
        auto here = co_await asio::this_coro::executor;
        // A bare host, not a node, so that the version it announces can be chosen freely.
        p2p::Host other(here, p2p::HostConfig{});
        p2p::identify::Config id;
        // The parent expects a distance of 16 from this number: 99 - 83 = 16. Changing either
        // version means changing the expected line as well.
        id.agent_version = "zelk/1.0.0/0.1.0-alpha.99";
        p2p::identify::Behaviour identify(other, id);
        // It listens, so that A's identify of it hands its address to A's Kademlia: the routing
        // update, A's next step after printing what identify told it, marks the lines written.
        auto other_listen = p2p::test::loopback_any_port();
        CO_ASSERT_OK(co_await other.listen(other_listen));
        auto a_addr = co_await dial_addr(a);
        (void)co_await other.dial(a_addr);
        // B listens too and can cause a routing update of its own, so the wait must pick out the
        // update for this peer.
        std::function<bool(const ev::DhtRoutingUpdated&)> is_other =
            [&](const ev::DhtRoutingUpdated& e) { return e.peer == other.local_peer_id(); };
        auto identified = co_await next_event<ev::DhtRoutingUpdated>(a.events(), 20s, is_other);
        EXPECT_TRUE(identified.has_value());
        other.stop();
        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      20s);
}

TEST(TransportDiagnostics, StandardErrorLinesOnlyWithTheVerboseSwitch) {
  // This path names the running test binary itself, and the filter narrows the child to a single
  // test.
  const std::string self = "/proc/self/exe";
  // The list is taken by value, so the added variable stays local to this run. Without it the
  // child would skip its body and print none of the lines.
  auto run = [&](std::vector<std::string> env) {
    env.push_back("ZELK_TRANSPORT_DIAG_CHILD=1");
    return zelk::test::run_process(self, {"--gtest_filter=TransportDiagnostics.ChildNodes"}, env);
  };
  // Capitals are accepted here, while "yes" below must not turn the switch on.
  auto loud = run({"ZELK_VERBOSE=TRUE"});
  ASSERT_EQ(loud.exit_code, 0) << loud.out << loud.err;
  // Texts end before anything chosen at run time, such as the port or a peer id. A newline in the
  // text pins the start or end of a line, and bytes=1 is the single "x" that was published.
  for (const char* line : {"[transport] listen /ip4/127.0.0.1/tcp/", "[transport] connected ",
                           "[identify] recv from=", "[gossipsub] subscribe t\n",
                           "[gossipsub] publish topic=t bytes=1\n",
                           "[gossipsub] publish err: ", "\n⚠ [version-drift] peer ",
                           "(16 alpha versions ahead of ours = 0.1.0-alpha.83)"})
    EXPECT_NE(loud.err.find(line), std::string::npos) << line << "\n" << loud.err;

  auto quiet = run({"ZELK_VERBOSE=yes"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err.find("[transport]"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("[identify]"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("[gossipsub]"), std::string::npos) << quiet.err;
  // The version warning does not depend on the switch. It may be the first thing printed, so this
  // search asks for no newline before it.
  EXPECT_NE(quiet.err.find("⚠ [version-drift] peer "), std::string::npos) << quiet.err;
}

// Run in a child process with ZELK_VERBOSE on: a node keeps reservations on a relay that
// accepts and on one that cannot be reached. Prints the two relays' short ids.
TEST(TransportDiagnostics, RelayChildNode) {
  if (std::getenv("ZELK_TRANSPORT_RELAY_CHILD") == nullptr)
    GTEST_SKIP() << "run by RelayListenIssuedOnlyOnceAccepted";
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeConfig rc = loopback_config();
        rc.enable_relay_server = true;
        NodeHandle relay = co_await start_node(rc);
        auto relay_addr = co_await dial_addr(relay);
        // A fresh id with no node behind it, paired below with a port where no relay answers.
        const p2p::PeerId gone = p2p::Keypair::generate().peer_id();
        auto gone_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + gone.to_string());
        NodeConfig nc = loopback_config();
        nc.relay_addrs = {relay_addr, gone_addr};
        NodeHandle n = co_await start_node(nc);
        // Both states must hold in the same snapshot. The parent later relies on a line being
        // absent, which would mean nothing if the unreachable relay had not been tried yet.
        std::function<asio::awaitable<bool>()> settled = [&]() -> asio::awaitable<bool> {
          auto op = n.get_relay_status();
          auto st = co_await std::move(op);
          if (!st || st->size() != 2) co_return false;
          bool active = false, backoff = false;
          for (const auto& e : *st) {
            // Entries are matched by id and not by position, so the order of the status list does
            // not matter.
            if (e.peer_id == relay.local_peer_id().to_string())
              active = std::holds_alternative<node::relay_status::Active>(e.status);
            if (e.peer_id == gone.to_string())
              backoff = std::holds_alternative<node::relay_status::Backoff>(e.status);
          }
          co_return active&& backoff;
        };
        EXPECT_TRUE(co_await eventually(settled, 10s));
        // The ids go to standard output and the diagnostics to standard error, so the parent can
        // read each by itself. The two labels must match those the parent searches for.
        std::printf("accepting=%s\nrefusing=%s\n", node::short_id(relay.local_peer_id()).c_str(),
                    node::short_id(gone).c_str());
        // Standard output is buffered when it is not a terminal; flushing here hands over the ids
        // even if the shutdown below goes wrong.
        std::fflush(stdout);
        // The node goes before the relay, so its reservation is not cut off from the other side
        // first.
        co_await NodeHandle::shutdown(std::move(n));
        co_await NodeHandle::shutdown(std::move(relay));
      },
      30s);
}

TEST(TransportDiagnostics, RelayListenIssuedOnlyOnceAccepted) {
  auto child = zelk::test::run_process("/proc/self/exe",
                                       {"--gtest_filter=TransportDiagnostics.RelayChildNode"},
                                       {"ZELK_VERBOSE=1", "ZELK_TRANSPORT_RELAY_CHILD=1"});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // Returns the text between "label=" and the end of that line, or an empty string if the label is
  // missing. For "accepting=abc" the start moves on by 9 + 1 characters and "abc" is returned.
  auto id_after = [&](const std::string& label) {
    auto at = child.out.find(label + "=");
    if (at == std::string::npos) return std::string();
    at += label.size() + 1;
    return child.out.substr(at, child.out.find('\n', at) - at);
  };
  const std::string accepting = id_after("accepting");
  const std::string refusing = id_after("refusing");
  // An empty id would turn the searches below into a match on the bare prefix, so the check for
  // the refusing relay would hit the accepting relay's line.
  ASSERT_FALSE(accepting.empty() || refusing.empty()) << child.out;
  EXPECT_NE(child.err.find("[relay-supervisor] listen issued for " + accepting + "\n"),
            std::string::npos)
      << child.err;
  // No newline closes this text, unlike the one above, so any line that starts this way for the
  // unreachable relay counts as a failure.
  EXPECT_EQ(child.err.find("[relay-supervisor] listen issued for " + refusing), std::string::npos)
      << child.err;
}

}  // namespace
}  // namespace zelk::transport::nodes
