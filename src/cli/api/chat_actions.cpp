/*
 * Lists the user actions that are waiting, sets the peer they are routed to and completes them by
 * id, all through the dispatcher in state.user_actions. That pointer may be null, so each handler
 * tests it before use; a listing then shows no pending actions and a null routingOverride. The
 * handlers are reached through a lookup by method and route pattern.
 */
#include "cli/api/chat_actions.h"

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/api/chat.h"
#include "cli/api/state.h"
#include "codec/codec.h"
#include "http/json_body.h"
#include "user_action/dispatcher.h"

namespace zelk::cli::api::chat {

namespace asio = boost::asio;
using codec::field;

ZELK_DEFINE_STRUCT(ActionRouteReq, "ActionRouteReq", field("peerId", &ActionRouteReq::peer_id));

asio::awaitable<http::Response> list_actions(state::AppState state, http::Request) {
  nlohmann::json pending = nlohmann::json::array();
  nlohmann::json route = nullptr;
  if (state.user_actions) {
    for (const auto& action : state.user_actions->list_pending())
      pending.push_back(user_action::to_listing_json(action));
    if (auto peer = state.user_actions->routing_override()) route = *peer;
  }
  nlohmann::json out = {{"pending", std::move(pending)}, {"routingOverride", std::move(route)}};
  co_return http::Response::json(
      200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<http::Response> route_action(state::AppState state, http::Request req) {
  auto body = http::json_body<ActionRouteReq>(req);
  if (!body) co_return std::move(body.refusal());
  // Trimming serves this test only: a peerId of blanks is refused, while an accepted one is passed
  // on exactly as sent.
  if (agent::trim_unicode(body->peer_id).empty())
    co_return http::Response::text(400, "peerId is empty");
  if (state.user_actions) state.user_actions->set_routing_override(body->peer_id);
  nlohmann::json out = {{"ok", true}, {"peerId", body->peer_id}};
  co_return http::Response::json(
      200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<http::Response> complete_action(state::AppState state, http::Request req) {
  const std::string id(req.param("id").value_or(""));
  auto body = http::json_body<ActionResult>(req);
  if (!body) co_return std::move(body.refusal());
  bool pending = false;
  if (state.user_actions)
    for (const auto& action : state.user_actions->list_pending())
      if (action.id == id) pending = true;
  // pending can be true only if the dispatcher exists, so this return also guards the unchecked
  // dereference below.
  if (!pending) co_return http::Response::text(404, "no pending action: " + id);
  state.user_actions->complete(id);
  nlohmann::json out = {{"id", id}, {"ok", true}};
  co_return http::Response::json(
      200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The path is compared with the route pattern itself, "{id}" included, not with a concrete request
// path. The returned handler holds its own copy of the state, so it does not depend on the
// caller's reference; an unknown route gives an empty handler.
http::Handler actions_handler_for(std::string_view method, std::string_view path,
                                  const state::AppState& state) {
  using Fn = asio::awaitable<http::Response> (*)(state::AppState, http::Request);
  Fn fn = nullptr;
  if (method == "GET" && path == "/action") fn = list_actions;
  if (method == "POST" && path == "/action/route") fn = route_action;
  if (method == "POST" && path == "/action/{id}/complete") fn = complete_action;
  if (fn == nullptr) return {};
  return [fn, state](http::Request req) { return fn(state, std::move(req)); };
}

}  // namespace zelk::cli::api::chat
