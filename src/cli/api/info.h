#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace zelk::agent::node {
class AgentNode;
}

// The node's own read-only routes: liveness and the node summary.
namespace zelk::api::info {

// The wire protocol version this node speaks (also reported by GET /info).
inline constexpr const char* kWireProtocolVersion = "1.0.0";

// GET /health: 200 {"status":"ok"} whenever the API server runs.
boost::asio::awaitable<http::Response> health(http::Request req);

// GET /info: 200 with the node summary: peerId, multiaddrs (the listen addresses),
// zelkServiceReady, wireProtocolVersion, agentVersion and connectedPeers.
boost::asio::awaitable<http::Response> node_info(std::shared_ptr<agent::node::AgentNode> node,
                                                 http::Request req);

}  // namespace zelk::api::info
