#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/api/events.h"
#include "cli/store.h"
#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The messaging gateways' side of the local API: POST /gateway/inbound takes a platform
// user's message and answers with an event stream (typing, the chosen agent, reply chunks,
// then the final answer or an error) fed by one inbound turn; GET /gateway/health.
namespace zelk::gateway {

// The body of POST /gateway/inbound.
struct InboundRequest {
  std::string gateway;
  std::string user_id;
  std::string text;
  std::optional<std::string> query;
  std::optional<std::string> capability;
  std::optional<std::string> session_id;
  std::optional<std::string> chat_id;  // read, not used
  std::optional<std::string> peer_id;
};
ZELK_CODEC(InboundRequest);

using GatewayStreamEvent = cli::api::events::GatewayStreamEvent;

// The session key: `sessionId` when given, else "gw:<gateway>:<userId>".
std::string session_key(const InboundRequest& req);

// The bearer the inbound route demands: ZELK_GATEWAY_TOKEN when set and not empty, else the
// random token made once per process (which the daemon hands to the gateway children it
// starts). Never empty.
std::string inbound_token();

// The environment entry a gateway child is started with so that it can post to the inbound
// route: {"ZELK_GATEWAY_TOKEN", inbound_token()}. The gateway supervisor hands it to every
// child it starts.
std::pair<std::string, std::string> child_token_env();

// The reply text of one result: its string `message`, else (no `message`) its string
// `text`, else the whole value as compact JSON.
std::string reply_text(const nlohmann::json& result);

// The peer an address text targets: the last /p2p/ component of a multiaddr, else a bare
// peer id; none when it is neither.
std::optional<std::string> target_peer_text(const std::string& address);

// One inbound message from find to audit row: picks the cap (the named peer and cap, or the
// best find hit), calls it on this node or its peer with {"message","prompt"} = text, relays
// its stream as events through `sink`, writes `audit` (direction gateway) and then ends the
// stream.
boost::asio::awaitable<void> run_inbound_turn(InboundRequest req, std::string session,
                                              cli::store::AuditEntry audit,
                                              cli::api::state::AppState state,
                                              std::shared_ptr<http::BodySink> sink);

boost::asio::awaitable<http::Response> inbound(cli::api::state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> health(http::Request req);

// The two routes, with permissive CORS.
http::Router router(const cli::api::state::AppState& state);

}  // namespace zelk::gateway
