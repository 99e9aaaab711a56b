#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The messaging gateways' side of the local API: POST /gateway/inbound takes a platform
// user's message and answers with an event stream (typing, the chosen agent, reply chunks,
// then the final answer or an error); GET /gateway/health.
namespace zelk::gateway {

// The body of POST /gateway/inbound.
struct InboundRequest {
  std::string gateway;
  std::string user_id;
  std::string text;
  std::optional<std::string> query;
  std::optional<std::string> capability;
  std::optional<std::string> session_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> peer_id;
};
ZELK_CODEC(InboundRequest);

namespace event {
struct Typing {};
struct AgentPicked {
  std::string agent;
  std::optional<std::string> peer_id;
  double similarity = 0;
};
struct Chunk {
  std::string text;
};
struct Final {
  std::string text;
  std::optional<std::string> session_id;
  std::uint64_t latency_ms = 0;
};
struct Error {
  std::string message;
};
}  // namespace event
using GatewayStreamEvent =
    std::variant<event::Typing, event::AgentPicked, event::Chunk, event::Final, event::Error>;

// One server-sent event named "event" whose data is the event's compact JSON.
std::string to_sse_event(const GatewayStreamEvent& e);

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

boost::asio::awaitable<http::Response> inbound(cli::api::state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> health(http::Request req);

// The two routes, with permissive CORS.
http::Router router(const cli::api::state::AppState& state);

}  // namespace zelk::gateway
