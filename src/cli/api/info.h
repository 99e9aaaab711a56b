#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace zelk::agent::node {
class AgentNode;
}
namespace zelk::cli::store {
struct AuditDb;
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

// GET /log: the newest 50 audit rows, newest first, as a JSON array.
boost::asio::awaitable<http::Response> list_audit(std::shared_ptr<cli::store::AuditDb> db,
                                                  http::Request req);

// GET /log/{id}: the row of that id, or the first whose id starts with it; 404
// "no audit entry with id `{id}`" when there is none.
boost::asio::awaitable<http::Response> get_audit(std::shared_ptr<cli::store::AuditDb> db,
                                                 http::Request req);

// GET /quota/usage: {"rows": [{"peer", "tokens"}...], "sinceTsMs"} for today's inbound calls.
boost::asio::awaitable<http::Response> quota_usage(std::shared_ptr<cli::store::AuditDb> db,
                                                   http::Request req);

}  // namespace zelk::api::info
