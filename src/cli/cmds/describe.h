#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"

// `describe`: a cap's schemas and descriptions, found through the local daemon's search.
namespace zelk::cli::cmds::describe {

// One hit of GET /find as this command reads it.
struct FindHit {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  float similarity = 0;
  nlohmann::json capability;
};
ZELK_CODEC(FindHit);

struct DescribeFindResp {
  std::vector<FindHit> results;
};
ZELK_CODEC(DescribeFindResp);

// The hits of a reply body, only those on `peer_id` when one is given; a body that does not
// decode counts as no hits.
std::vector<FindHit> read_find_reply(std::string_view body,
                                     const std::optional<std::string>& peer_id = std::nullopt);

// What the command says when nothing matched: "No match for \"<query>\"", with
// " on peerId=<peer>" when a peer was asked for.
std::string no_match_message(std::string_view query, const std::optional<std::string>& peer_id);

}  // namespace zelk::cli::cmds::describe
