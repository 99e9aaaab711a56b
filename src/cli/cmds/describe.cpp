#include "cli/cmds/describe.h"

#include <algorithm>

#include "codec/codec.h"

namespace zelk::cli::cmds::describe {

using codec::field;

ZELK_DEFINE_STRUCT(FindHit, "FindHit", field("peerId", &FindHit::peer_id),
                   field("multiaddrs", &FindHit::multiaddrs),
                   field("similarity", &FindHit::similarity),
                   field("capability", &FindHit::capability));

ZELK_DEFINE_STRUCT(DescribeFindResp, "DescribeFindResp",
                   field("results", &DescribeFindResp::results).or_default());

std::vector<FindHit> read_find_reply(std::string_view body,
                                     const std::optional<std::string>& peer_id) {
  auto reply = codec::from_json<DescribeFindResp>(body);
  if (!reply) return {};
  if (peer_id)
    std::erase_if(reply->results, [&](const FindHit& h) { return h.peer_id != *peer_id; });
  return std::move(reply->results);
}

std::string no_match_message(std::string_view query, const std::optional<std::string>& peer_id) {
  std::string text = "No match for \"" + std::string(query) + "\"";
  if (peer_id) text += " on peerId=" + *peer_id;
  return text;
}

}  // namespace zelk::cli::cmds::describe
