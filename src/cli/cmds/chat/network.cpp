#include "cli/cmds/chat/network.h"

#include "codec/codec.h"
#include "core/encoding.h"

namespace zelk::cli::cmds::chat::network {

using codec::field;

ZELK_DEFINE_STRUCT(M, "M", field("peerId", &M::peer_id), field("multiaddrs", &M::multiaddrs),
                   field("capability", &M::capability));

ZELK_DEFINE_STRUCT(R, "R", field("results", &R::results));

std::string find_path(std::string_view query, std::uint32_t k) {
  return "/find?query=" + percent_encode(query) + "&k=" + std::to_string(k);
}

Result<std::vector<M>> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<R>(body);
  if (!reply) return std::move(reply).error();
  return std::move(reply->results);
}

std::string dial_address(const M& hit) {
  if (hit.multiaddrs.empty()) return "/p2p/" + hit.peer_id;
  const std::string& first = hit.multiaddrs.front();
  if (first.find("/p2p/") != std::string::npos) return first;
  return first + "/p2p/" + hit.peer_id;
}

}  // namespace zelk::cli::cmds::chat::network
