#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"
#include "http/server.h"

// The embedding service: POST /embed turns a text into a vector, GET /health says it runs.
// A bootstrap node can run it inside its own process; nodes use it for the semantic search
// of caps and commands.
namespace zelk::embed_server {

inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kDimensions = 1024;
inline constexpr std::string_view kQueryPrefix =
    "Represent this sentence for searching relevant passages: ";

struct EmbedReq {
  std::string text;
  std::optional<std::string> type;  // "query" for a search query
};
ZELK_CODEC(EmbedReq);

struct EmbedResp {
  std::vector<float> vector;
  std::string model_version;
};
ZELK_CODEC(EmbedResp);

struct EmbedServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 9002;
  std::string model_version = "index-v1";
  std::optional<std::string> model_path;      // kept, not used by this embedder
  std::optional<std::string> tokenizer_path;  // kept, not used by this embedder
};

struct EmbedServerState {
  std::string model_version;
  std::optional<std::string> api_key;
};

// The local embedding: `dim` floats (dim > 0) counting the text's character trigrams (for one
// or two characters, each character with its position) hashed with SipHash-1-3 into buckets,
// scaled to unit length; all zero for the empty text. Pure and the same in every process.
std::vector<float> embed_text(std::string_view text, std::size_t dim);

// GET /health: {"status":"ok"}.
http::Response health();
// POST /embed: {"text", "type"} gives {"vector", "modelVersion"}; texts over 8192 bytes get 400.
// A configured Ollama endpoint (ZELK_EMBED_OLLAMA_URL and ZELK_EMBED_OLLAMA_MODEL) computes the
// vector when it answers at least 384 numbers; otherwise embed_text with 1024 dimensions.
boost::asio::awaitable<http::Response> embed(std::shared_ptr<const EmbedServerState> state,
                                             http::Request req);
// The bearer check: with an API key, every request must carry exactly "Authorization: Bearer
// <key>", else 401 "missing or bad Authorization header".
boost::asio::awaitable<http::Response> bearer_auth(std::shared_ptr<const EmbedServerState> state,
                                                   http::Request req, http::Next next);

// The server's routes, GET /health and POST /embed, behind the bearer check.
http::Router router(std::shared_ptr<const EmbedServerState> state);

// Reads EMBED_API_KEY, binds host:port and serves until it fails; returns only an error.
boost::asio::awaitable<Result<void>> serve(EmbedServerConfig config);

}  // namespace zelk::embed_server
