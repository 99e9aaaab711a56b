#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"

// `find`: the capability search of the local daemon (GET /find), as this command reads it.
namespace zelk::cli::cmds::find {

// One hit.
struct MatchResult {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  float similarity = 0;
  nlohmann::json capability;  // the announced descriptor, whatever its shape
  std::optional<std::string> last_seen;
};
ZELK_CODEC(MatchResult);

struct FindResp {
  std::vector<MatchResult> results;
};
ZELK_CODEC(FindResp);

// The hits of a reply body; a body that does not decode counts as no hits.
std::vector<MatchResult> read_find_reply(std::string_view body);

// The hits that score at least `threshold`.
std::vector<MatchResult> at_least(std::vector<MatchResult> hits, float threshold);

}  // namespace zelk::cli::cmds::find
