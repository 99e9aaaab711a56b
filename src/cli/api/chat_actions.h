#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The user-action routes of the local API: GET /action lists the pending actions and the
// routing override, POST /action/route sets the override, POST /action/{id}/complete marks a
// pending action done (the result is checked for its form and then dropped).
namespace zelk::cli::api::chat {

// The body of POST /action/route.
struct ActionRouteReq {
  std::string peer_id;
};
ZELK_CODEC(ActionRouteReq);

boost::asio::awaitable<http::Response> list_actions(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> route_action(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> complete_action(state::AppState state, http::Request req);

// The handler of one of the routes above, or an empty one.
http::Handler actions_handler_for(std::string_view method, std::string_view path,
                                  const state::AppState& state);

}  // namespace zelk::cli::api::chat
