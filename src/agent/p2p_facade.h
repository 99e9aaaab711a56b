#pragma once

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
// Dials "{bootstrap}/p2p-circuit/p2p/{peer}" for every bootstrap address that names its peer;
// how many dials were handed to the transport.
boost::asio::awaitable<std::size_t> dial_via_relay(const node::NodeState& node, p2p::PeerId peer);

}  // namespace zelk::agent::p2p_facade
