#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/client.h"

// The client of the embedding service: POST "{base}/embed" with {"text", "type"} gives
// {"vector", "modelVersion"}.
namespace zelk::discovery::embedding {

struct Embedding {
  std::vector<float> vector;  // never empty
  std::optional<std::string> model_version;
};

// The built-in embedding service: plain HTTP on port 9003 of the loopback address (the
// bootstrap node's inline service answers there), used when no variable names another.
inline constexpr const char* kDefaultEmbedBase = "http://127.0.0.1:9003";

// ZELK_SERVER_URL when set (even empty), else ZELK_EMBED_URL when set, else the built-in one.
std::string endpoint_base();

// An HTTP client for embedding requests: the whole request times out after 8 seconds.
Result<http::Client> make_client();

// The embedding of a text to be found later (type "passage"); nothing on any failure:
// transport error, time-out, a status outside 2xx, a body without a usable "vector".
boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(const http::Client& client,
                                                                 std::string base,
                                                                 std::string text);
// The same for a search text (type "query").
boost::asio::awaitable<std::optional<Embedding>> fetch_query_embedding(const http::Client& client,
                                                                       std::string base,
                                                                       std::string text);

// The reply body read as an embedding: the numbers of "vector" (other elements skipped) as
// 32-bit floats, none when there is none; "modelVersion" when it is a text.
std::optional<Embedding> parse_embedding_reply(std::string_view body);

}  // namespace zelk::discovery::embedding
