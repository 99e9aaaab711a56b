#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

// The guards in front of the daemon's local API, and the client side of the admin token.
//
// The API listens on loopback only, but any web page in a browser on the same machine can
// still send it requests. The Origin check refuses requests that a page on another site
// sends; the Host check refuses requests that reach the API through a rebound DNS name; the
// admin-token guard keeps the administrative routes for callers that can read the owner's
// `~/.zelk/.admin-token`.
namespace zelk::admin_auth {

// The request header that carries the admin token.
inline constexpr std::string_view kAdminTokenHeader = "X-Zelk-Admin-Token";

// Admin-token guard: passes a request whose X-Zelk-Admin-Token equals `admin_token` byte for
// byte (compared in constant time), otherwise answers 403 {"error": "admin token required",
// "hint": ...} without calling next. An empty `admin_token` (it could not be set up) refuses
// every request.
http::Middleware require_admin_token(std::string admin_token);

// Origin check: a request without Origin, or whose Origin is http:// or https:// with the
// host 127.0.0.1, localhost or [::1] (any port), goes on; any other answers origin_rejected.
// A guard: it gives the answer to return, or none to let the request go on.
std::optional<http::Response> check_origin(const http::Request& req);

// The Origin check's 403 answer for this Origin value.
http::Response origin_rejected(std::string_view origin);

// Whether an Origin value names a loopback web origin (the rule of check_origin).
bool is_loopback_origin(std::string_view origin);

// Host check: a request whose Host (HTTP/2: :authority) names 127.0.0.1, localhost or [::1],
// or one of `bind_names` (the configured bind host, ASCII case ignored), with any port or
// none, goes on; any other answers 403 {"error": "host rejected", "hint": ..., "host": value}.
// Keeps a page that rebinds its own DNS name to 127.0.0.1 from reading the API. A request
// without Host (no browser sends one) goes on.
http::Guard check_host(std::vector<std::string> bind_names = {});

// Client side: the token in `.admin-token` of the state directory, white space trimmed;
// none when the file is missing, unreadable, not UTF-8 or blank. Read anew at every call.
std::optional<std::string> read_admin_token();

// The request with X-Zelk-Admin-Token set when read_admin_token finds a token, else unchanged.
http::Request with_admin_token(http::Request req);

}  // namespace zelk::admin_auth
