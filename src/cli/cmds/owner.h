#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"

// `owner`: the owner identity of this node and the owners seen on the network.
namespace zelk::cli::cmds::owner {

// One hit of GET /find as this command reads it: only whose cap it is.
struct MatchEntry {
  std::string peer_id;
  nlohmann::json capability;
};
ZELK_CODEC(MatchEntry);

struct OwnerFindResp {
  std::vector<MatchEntry> results;
};
ZELK_CODEC(OwnerFindResp);

// The hits of a reply body; fails with context "parse /find response".
Result<std::vector<MatchEntry>> read_find_reply(std::string_view body);

}  // namespace zelk::cli::cmds::owner
