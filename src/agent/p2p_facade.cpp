/*
 * Passes address queries and dials on to the node's transport, and builds circuit addresses to
 * reach a peer through the bootstrap peers. The transport is used without a check, so the node
 * must have one. The node is taken by reference into coroutines, so it must outlive the awaitables
 * returned here.
 */
#include "agent/p2p_facade.h"

#include "core/log.h"

namespace zelk::agent::p2p_facade {

boost::asio::awaitable<Result<std::vector<p2p::Multiaddr>>> listen_addrs(
    const node::NodeState& node) {
  auto asking = node.transport->get_listen_addrs();
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Result<void>> dial(const node::NodeState& node, p2p::Multiaddr addr) {
  auto dialing = node.transport->dial(std::move(addr));
  co_return co_await std::move(dialing);
}

boost::asio::awaitable<Result<void>> dial_and_settle(const node::NodeState& node,
                                                     p2p::Multiaddr addr,
                                                     std::chrono::milliseconds limit) {
  auto dialing = node.transport->dial_and_settle(std::move(addr), limit);
  co_return co_await std::move(dialing);
}

// Tries the relays one after another; an address that fails to parse or to dial is logged and the
// loop goes on. With three bootstrap addresses, one lacking "/p2p/" and one whose dial fails, the
// result is 1.
boost::asio::awaitable<std::size_t> dial_via_relay(const node::NodeState& node, p2p::PeerId peer) {
  constexpr std::string_view kFacadeTarget = "zelk_agent::p2p_facade";
  std::size_t count = 0;
  for (const auto& bootstrap : node.bootstrap_peers) {
    const std::string base = bootstrap.to_string();
    if (base.find("/p2p/") == std::string::npos) continue;
    // A base ending in "/p2p/R" and a peer P give ".../p2p/R/p2p-circuit/p2p/P": R is the relay, P
    // the destination.
    const std::string circuit = base + "/p2p-circuit/p2p/" + peer.to_string();
    Result<p2p::Multiaddr> addr = p2p::Multiaddr::parse(circuit);
    if (!addr) {
      log::warn(kFacadeTarget,
                "[agent] build relay multiaddr " + circuit + ": " + addr.error().message());
      continue;
    }
    auto dialing = node.transport->dial(*addr);
    Result<void> dialed = co_await std::move(dialing);
    if (!dialed) {
      log::warn(kFacadeTarget,
                "[agent] relay fallback dial " + circuit + ": " + dialed.error().message());
    } else {
      ++count;
      log::info(kFacadeTarget, "[agent] relay fallback dial: " + circuit);
    }
  }
  co_return count;
}

}  // namespace zelk::agent::p2p_facade
