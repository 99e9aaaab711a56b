/*
 * Provides a ready-made node for tests that need several full stacks in one process. A NetNode
 * builds a host, attaches the protocol behaviours to it and starts background coroutines that keep
 * reading their events. Tests drive the shared io_context, connect nodes through the address that
 * listen returns, and then inspect the recorded messages.
 */
#pragma once

// A small network of complete stacks on 127.0.0.1 for the Kademlia and publish/subscribe
// tests: each node runs identify, ping, Kademlia, gossipsub and floodsub, and records what the
// publish/subscribe routers deliver.

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping.h"
#include "p2p/pubsub/floodsub.h"
#include "p2p/pubsub/gossipsub.h"
#include "p2p_support.h"

namespace zelk::p2p::test {

inline kad::Config quick_kad() {
  kad::Config c;
  c.query_timeout = std::chrono::seconds(5);
  return c;
}

// Short heartbeats keep tests quick: the first is due after 100 ms and the next ones at about 300
// and 500 ms.
inline pubsub::GossipsubConfig quick_gossip() {
  pubsub::GossipsubConfig c;
  c.heartbeat_initial_delay = std::chrono::milliseconds(100);
  c.heartbeat_interval = std::chrono::milliseconds(200);
  return c;
}

// The host is declared first because each behaviour is constructed from it. The detached
// collectors hold references to the routers and vectors in this object, so a node must stay at one
// address and outlive their use.
struct NetNode {
  explicit NetNode(boost::asio::io_context& io, kad::Config kc = quick_kad(),
                   pubsub::GossipsubConfig gc = quick_gossip())
      : host(io.get_executor(), HostConfig{}),
        identify(host, identify::Config{"/zelk/1.0.0", "zelk-test"}),
        ping(host, ping::Config{}),
        kad(host, kc),
        gossip(host, gc),
        flood(host) {
    boost::asio::co_spawn(io, drain(host), boost::asio::detached);
    boost::asio::co_spawn(io, collect(gossip, gossip_seen), boost::asio::detached);
    boost::asio::co_spawn(io, collect(flood, flood_seen), boost::asio::detached);
  }

  // Discards host events until next_event fails, as it does once the host is stopped. The host is
  // taken by value, so the coroutine frame holds its own copy.
  static boost::asio::awaitable<void> drain(Host h) {
    for (;;) {
      auto ev = co_await h.next_event();
      if (!ev) co_return;
    }
  }

  // Keeps only received messages, in order of arrival, and drops other router events.
  template <class Router>
  static boost::asio::awaitable<void> collect(Router& r,
                                              std::vector<pubsub::MessageReceived>& into) {
    for (;;) {
      auto ev = co_await r.next_event();
      if (!ev) co_return;
      if (auto* m = std::get_if<pubsub::MessageReceived>(&*ev)) into.push_back(std::move(*m));
    }
  }

  // Returns the first bound address with this node's peer id appended, ready for another node to
  // dial.
  boost::asio::awaitable<Multiaddr> listen() {
    const Multiaddr any = loopback_any_port();
    auto addrs = co_await host.listen(any);
    EXPECT_TRUE(addrs) << addrs.error().message();
    Multiaddr a = addrs->at(0);
    co_return a.push_p2p(host.local_peer_id());
  }

  const PeerId& id() const { return host.local_peer_id(); }

  Host host;
  identify::Behaviour identify;
  ping::Behaviour ping;
  kad::Kademlia kad;
  pubsub::Gossipsub gossip;
  pubsub::Floodsub flood;
  std::vector<pubsub::MessageReceived> gossip_seen;
  std::vector<pubsub::MessageReceived> flood_seen;
};

inline std::vector<std::uint8_t> text_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace zelk::p2p::test
