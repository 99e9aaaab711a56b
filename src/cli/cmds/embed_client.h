#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"

// The commands' client of the embedding service (the tap publisher, search): one text in,
// one vector out, from "{base}/embed".
namespace zelk::cli::cmds::embed_client {

// The service's reply.
struct EmbedResp {
  std::vector<float> vector;                 // required
  std::optional<std::string> model_version;  // "modelVersion"

  friend bool operator==(const EmbedResp&, const EmbedResp&) = default;
};
ZELK_CODEC(EmbedResp);

// The service's base URL: ZELK_SERVER_URL when set (even empty), else ZELK_EMBED_URL, else
// the default plain-HTTP server on port 9003 of this machine.
std::string base_url();

// The request URL: the base without its trailing "/"s, then "/embed".
std::string embed_url();

// Posts {"text": text} (the text as given) with a limit of 6 s on the whole exchange.
// Failures: "POST <url>: <cause>" (no answer, time limit), "HTTP <status> <reason> from
// <url>", "parse <url> response: <cause>", "embed server returned empty vector".
boost::asio::awaitable<Result<EmbedResp>> embed(std::string text);

}  // namespace zelk::cli::cmds::embed_client
