#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The owner's administration routes of the local API (all behind the admin token): metrics,
// relay and pipe status, the lifecycle settings, the hot-settable timeouts and the reload of
// caps.json.
namespace zelk::api::admin::core {

using AppState = cli::api::state::AppState;

// The body of POST /admin/set-env.
struct SetEnvReq {
  std::string key;
  std::optional<std::string> value;  // none (or null) clears the setting
};
ZELK_CODEC(SetEnvReq);

// GET /admin/metrics: the installed registry as Prometheus text (version 0.0.4), or 503 when
// none was installed at start.
boost::asio::awaitable<http::Response> metrics(AppState state, http::Request req);
// GET /admin/relay-status: the transport's relay reservations ([] when it cannot answer).
boost::asio::awaitable<http::Response> relay_status(AppState state, http::Request req);
// GET /admin/pipes: the transport's pipe table, newest dial first.
boost::asio::awaitable<http::Response> pipes(AppState state, http::Request req);
// GET /admin/lifecycle-config: the timeout and idle settings in force and their raw values.
boost::asio::awaitable<http::Response> lifecycle_config(AppState state, http::Request req);
// POST /admin/set-env: replaces one of ZELK_BRIDGE_TIMEOUT_SECS, ZELK_TASK_TIMEOUT_SECS and
// ZELK_DAEMON_READY_TIMEOUT_MS (decimal digits, or null to clear).
boost::asio::awaitable<http::Response> set_env(AppState state, http::Request req);
// POST /admin/reload-caps: rebuilds the caps of caps.json into the running daemon.
boost::asio::awaitable<http::Response> reload_caps(AppState state, http::Request req);

// The handler of one of the rows above, or an empty one.
http::Handler handler_for(std::string_view method, std::string_view path, const AppState& state);

}  // namespace zelk::api::admin::core
