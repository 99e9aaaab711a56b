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

// `dim` floats from hashed word and character features of the text, scaled to unit length
// (all zero for a text without features).
std::vector<float> embed_text(std::string_view text, std::size_t dim);

// The router: GET /health and POST /embed, both behind the bearer-key check when the state
// has a key (401 "missing or bad Authorization header").
http::Router router(std::shared_ptr<const EmbedServerState> state);

// Reads EMBED_API_KEY, binds host:port and serves until it fails; returns only an error.
boost::asio::awaitable<Result<void>> serve(EmbedServerConfig config);

}  // namespace zelk::embed_server
