#pragma once

#include <memory>

#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}
namespace zelk::agent::node {
class AgentNode;
}

// The daemon's local API: one router holding every route with its guards. Serve it on a
// listener of your choice (the daemon: 127.0.0.1, see cmds/serve).
namespace zelk::api {

// Every route of the local API. Guards, outermost first: the Host check and the Origin check
// (every route), the JSON-rejection rewrite, and on the administrative routes the admin-token
// guard. Routes whose handlers are not built yet answer 501 {"error":"not available yet"}.
// The approval and consent routes of the serving side are merged in without these layers.
http::Router router(const cli::api::state::AppState& state);

// Only GET /health and GET /info: what a bootstrap node serves on every interface.
http::Router public_router(std::shared_ptr<agent::node::AgentNode> node);

// The answer of a route whose handler is not built yet.
http::Response not_available();

}  // namespace zelk::api
