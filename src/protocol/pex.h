#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/declare.h"

namespace zelk::protocol {

// Peer exchange ("/zelk/pex/1.0.0"): how many peers the asking node wants...
struct PexRequest {
  std::uint32_t max = 0;

  friend bool operator==(const PexRequest&, const PexRequest&) = default;
};
ZELK_CODEC(PexRequest);

// ...and one peer of the answer with its addresses.
struct PexPeer {
  std::string peer_id;
  std::vector<std::string> multiaddrs;

  friend bool operator==(const PexPeer&, const PexPeer&) = default;
};
ZELK_CODEC(PexPeer);

struct PexResponse {
  std::vector<PexPeer> peers;

  friend bool operator==(const PexResponse&, const PexResponse&) = default;
};
ZELK_CODEC(PexResponse);

// The peers of an answer, from the live announcement entries in the cache's order: each
// announcing peer once, with the addresses of its first entry met, at most `max` of them (a
// `max` of 0 counts as 1).
std::vector<PexPeer> select_pex_peers(const std::vector<PexPeer>& live_entries, std::uint32_t max);

}  // namespace zelk::protocol
