#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace zelk::api {

// Shortens the HTTP layer's rejection of a JSON body that does not fit the handler's type
// ("Failed to deserialize the JSON body into the target type: missing field `x` at line 1
// column 2") to one message ("required field `x` is missing"); any other response passes
// unchanged. Only 4xx bodies are read, at most 65,536 bytes of them (a longer one is
// dropped); streamed responses that are not 4xx are never touched.
// A rewrite layer: `answering` is the answer of the routes behind it, still to be awaited.
boost::asio::awaitable<http::Response> rewrite_json_rejection(
    boost::asio::awaitable<http::Response> answering);

// The same rule applied at once to an answer whose body is not streamed (a route that
// shortens its own rejections: no coroutine around its answer).
void rewrite_json_rejection_now(http::Response& res);

// The shortened message for one rejection text (the rule of rewrite_json_rejection).
std::string shorten_json_rejection(std::string_view text);

}  // namespace zelk::api
