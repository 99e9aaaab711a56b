#pragma once

// Running transport nodes on 127.0.0.1 in tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/p2p_support.h"
#include "transport/node.h"

namespace zelk::transport::nodes {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node::NodeConfig;
using node::NodeEvent;
using node::NodeHandle;
// Runs a test body that starts nodes, then lets the io context run dry: every node must have
// ended with everything it started.
inline void run_nodes(boost::asio::io_context& io, boost::asio::awaitable<void> body,
                      std::chrono::milliseconds limit) {
  p2p::test::run_until_done(io, std::move(body), limit);
  EXPECT_TRUE(p2p::test::runs_dry(io, std::chrono::seconds(10))) << "work left behind";
}

// Runs a node test body on its own io context (handed to the body, for spawning helpers on it)
// and checks as run_nodes does. `body` is a coroutine lambda taking the io context; it lives
// until the context has run dry.
template <class Body>
void with_nodes(Body body, std::chrono::milliseconds limit) {
  asio::io_context io;
  run_nodes(io, body(io), limit);
}

using p2p::test::pause;

// A node that listens on 127.0.0.1 only, with a random port.
inline NodeConfig loopback_config() {
  NodeConfig c;
  c.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  return c;
}

inline asio::awaitable<NodeHandle> start_node(NodeConfig config = loopback_config()) {
  auto ex = co_await asio::this_coro::executor;
  auto op = NodeHandle::start(ex, std::move(config));
  auto r = co_await std::move(op);
  if (!r) throw std::runtime_error("start: " + r.error().message());
  co_return std::move(*r);
}

// The node's first listen address with its peer id.
inline asio::awaitable<p2p::Multiaddr> dial_addr(const NodeHandle& h) {
  auto op = h.get_listen_addrs();
  auto addrs = co_await std::move(op);
  if (!addrs || addrs->empty()) throw std::runtime_error("no listen address");
  p2p::Multiaddr a = addrs->front();
  a.push_p2p(h.local_peer_id());
  co_return a;
}

// The next event of type E (that `match` accepts), skipping others; nothing after `limit`.
template <class E>
asio::awaitable<std::optional<E>> next_event(node::EventReceiver& events,
                                             std::chrono::milliseconds limit,
                                             std::function<bool(const E&)> match = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    asio::steady_timer timer(ex, until);
    auto recv = events.recv();
    auto outcome =
        co_await (std::move(recv) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    auto& ev = std::get<0>(outcome);
    if (!ev) co_return std::nullopt;
    if (auto* e = std::get_if<E>(&*ev))
      if (!match || match(*e)) co_return std::move(*e);
  }
}

// Polls `check` (a coroutine) every 100 ms until it holds, at most `limit`.
inline asio::awaitable<bool> eventually(std::function<asio::awaitable<bool>()> check,
                                        std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto op = check();
    if (co_await std::move(op)) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause(100ms);
  }
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace zelk::transport::nodes
