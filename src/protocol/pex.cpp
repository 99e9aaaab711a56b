/*
 * Gives the peer exchange messages their JSON member names and picks the peers of an answer from a
 * list of live entries.
 */
#include "protocol/pex.h"

#include <algorithm>
#include <unordered_set>

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(PexRequest, "PexRequest", field("max", &PexRequest::max));
ZELK_DEFINE_STRUCT(PexPeer, "PexPeer", field("peerId", &PexPeer::peer_id),
                   field("multiaddrs", &PexPeer::multiaddrs));
ZELK_DEFINE_STRUCT(PexResponse, "PexResponse", field("peers", &PexResponse::peers));

std::vector<PexPeer> select_pex_peers(const std::vector<PexPeer>& live_entries, std::uint32_t max) {
  const std::size_t limit = std::max<std::uint32_t>(max, 1);
  std::vector<PexPeer> out;
  std::unordered_set<std::string> seen;
  for (const PexPeer& e : live_entries) {
    // Tested before the insert, so no further entry is looked at once the answer is full.
    if (out.size() >= limit) break;
    // insert reports false for an id already met; that entry's addresses are dropped, not merged
    // into the first.
    if (seen.insert(e.peer_id).second) out.push_back(e);
  }
  return out;
}

}  // namespace zelk::protocol
