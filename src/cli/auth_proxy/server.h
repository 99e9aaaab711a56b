#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/auth_proxy/state.h"
#include "http/message.h"
#include "http/server.h"

// The credential proxy listener's routes: the forwarding fallback that checks the caller's
// secret and the path, injects the owner's credential and counts the reply's tokens; GET
// /_health; POST /sessions/checkout.
namespace zelk::cli::auth_proxy::server {

struct TokenCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// The input and output tokens one reply carried (JSON body or event stream, in the wire
// format's dialect); unreadable replies count 0 and 0.
TokenCounts count_tokens(WireFormat format, std::string_view content_type, std::string_view body);

// Every path but the two fixed routes, any method.
boost::asio::awaitable<http::Response> proxy_request(state::ProxyState st, http::Request req);
boost::asio::awaitable<http::Response> health(state::ProxyState st, http::Request req);
boost::asio::awaitable<http::Response> checkout(state::ProxyState st, http::Request req);

// The listener's router: the two fixed routes and the forwarding fallback.
http::Router router(const state::ProxyState& st);

}  // namespace zelk::cli::auth_proxy::server
