#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "http/server.h"

namespace zelk::agent::node {
class AgentNode;
struct NodeState;
}  // namespace zelk::agent::node
namespace zelk::cli::store {
struct AuditDb;
}
namespace zelk::cli::api::state {
struct AppState;
}

// The node's own read-only routes: liveness, the node summary and its load, call statistics,
// quota usage and reputation, the peers, the cap listings and the audit log.
namespace zelk::api::info {

// The wire protocol version this node speaks (also reported by GET /info).
inline constexpr const char* kWireProtocolVersion = "1.0.0";

// The handler of one of this area's routes, or an empty handler for a route it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const cli::api::state::AppState& state);

// One query key that may be given at most once: its value (none when absent), or the 400
// refusal "Failed to deserialize query string: duplicate field `{key}`".
std::variant<std::optional<std::string>, http::Response> single_query_value(
    const http::Request& req, std::string_view key);

// GET /health: 200 {"status":"ok"} whenever the API server runs.
boost::asio::awaitable<http::Response> health(http::Request req);

// GET /info: 200 with the node summary: peerId, multiaddrs (the listen addresses, each with
// the node's /p2p/ part), capabilities, inboxSize, zelkServiceReady, wireProtocolVersion,
// agentVersion, connectedPeers, totalCalls, successRate (left out without calls),
// activeTasks and activeSessions, in that order.
boost::asio::awaitable<http::Response> node_info(std::shared_ptr<agent::node::NodeState> node,
                                                 std::size_t inbox_size);

// GET /log: the newest 50 audit rows, newest first, as a JSON array; 500 with the database's
// message when the query fails.
boost::asio::awaitable<http::Response> list_audit(std::shared_ptr<cli::store::AuditDb> db,
                                                  http::Request req);

// GET /log/{id}: the row of that id, or the first whose id starts with it; 404
// "no audit entry with id `{id}`" when there is none, 500 when the query fails.
boost::asio::awaitable<http::Response> get_audit(std::shared_ptr<cli::store::AuditDb> db,
                                                 http::Request req);

// GET /quota/usage: {"rows": [{"peer", "tokens"}...], "sinceTsMs"} for today's inbound calls
// (since local midnight); 500 when the query fails.
boost::asio::awaitable<http::Response> quota_usage(std::shared_ptr<cli::store::AuditDb> db,
                                                   http::Request req);

// The capability search: the node's semantic find plus the cap lists of connected peers
// (3 s at most), candidates whose derived tags refuse the query dropped and the others raised
// by their claims, best first, at most k; remembered for the session's chain approval.
// {"k", "query", "results": [{"capability", "multiaddrs", "peerId", "similarity"}], "source"}.
boost::asio::awaitable<nlohmann::json> run_find(cli::api::state::AppState state, std::string query,
                                                std::uint64_t k,
                                                std::optional<std::string> session);

// GET /find?query=..&k=..&session=..: 200 with run_find's answer; 400 for a bad query string.
boost::asio::awaitable<http::Response> find(cli::api::state::AppState state, http::Request req);

// GET /dht/get?key=..: {"found", "key", "value"} (text, or base64 for other bytes); 502
// "dht_get: {}" when the lookup fails.
boost::asio::awaitable<http::Response> dht_get(cli::api::state::AppState state, http::Request req);

}  // namespace zelk::api::info
