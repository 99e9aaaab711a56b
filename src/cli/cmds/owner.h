#pragma once

#include <optional>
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

// Lists the caps cached by the local daemon whose owner certificate names the owner (the
// user's own owner id when none is given), grouped by serving peer.
Result<void> run(const std::optional<std::string>& owner_id);

// The listing of a reply for an owner (`you`: the owner is the user's own).
std::string render(const std::vector<MatchEntry>& entries, std::string_view owner, bool you);

}  // namespace zelk::cli::cmds::owner
