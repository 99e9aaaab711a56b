#pragma once

#include <string>
#include <vector>

#include "codec/declare.h"

// The semantic command router: free text matched against the embedded phrasings of the
// commands.
namespace zelk::cli::cmds::cmd_router {

// One entry of the router's cache file cmd_index.json: a command and the embedding vectors of
// its phrasings.
struct CachedEntry {
  std::string canonical;
  std::vector<std::vector<float>> vectors;
};
ZELK_CODEC(CachedEntry);

}  // namespace zelk::cli::cmds::cmd_router
