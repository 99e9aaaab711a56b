#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/node.h"
#include "core/result.h"

// Direct ways for callers outside the transport to ask for the node's addresses and to dial a
// peer, including through the node's bootstrap peers acting as circuit relays.
namespace zelk::agent::p2p_facade {

boost::asio::awaitable<Result<std::vector<p2p::Multiaddr>>> listen_addrs(
    const node::NodeState& node);
boost::asio::awaitable<Result<void>> dial(const node::NodeState& node, p2p::Multiaddr addr);
// Dials and waits until the connection is up or the dial has failed, at most `limit`: the
// settling time a call to a freshly dialled address needs, and none for a peer already
// connected. Fails only when the dial cannot be handed to the transport.
boost::asio::awaitable<Result<void>> dial_and_settle(const node::NodeState& node,
                                                     p2p::Multiaddr addr,
                                                     std::chrono::milliseconds limit);
// Dials "{bootstrap}/p2p-circuit/p2p/{peer}" for every bootstrap address that names its peer;
// how many dials were handed to the transport.
boost::asio::awaitable<std::size_t> dial_via_relay(const node::NodeState& node, p2p::PeerId peer);

}  // namespace zelk::agent::p2p_facade
