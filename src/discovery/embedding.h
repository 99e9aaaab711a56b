#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"

// The embedding service: a vector for a text, from "{base}/embed".
namespace zelk::discovery::embedding {

struct Embedding {
  std::vector<float> vector;
  std::optional<std::string> model_version;
};

// The built-in embedding service: plain HTTP on port 9003 of the loopback address (the
// bootstrap node's inline service answers there), used when no variable names another.
inline constexpr const char* kDefaultEmbedBase = "http://127.0.0.1:9003";

// ZELK_SERVER_URL when set, else ZELK_EMBED_URL when set, else the built-in endpoint.
std::string endpoint_base();

// Posts {"text": text, "type": type} to the base (trailing "/" removed) + "/embed" with the
// client. None when the request fails or times out, the status is not 2xx, or the body holds
// no "vector" array with at least one number.
boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(const http::Client& client,
                                                                 std::string base, std::string text,
                                                                 std::string type = "passage");

// The same with a client of its own whose requests time out after `timeout`.
boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(
    std::string base, std::string text, std::string type = "passage",
    std::chrono::milliseconds timeout = std::chrono::seconds(8));

// The reply body read as an embedding (the rule above).
std::optional<Embedding> parse_embedding_reply(std::string_view body);

}  // namespace zelk::discovery::embedding
