#include "cli/cmds/find.h"

#include <algorithm>

#include "codec/codec.h"

namespace zelk::cli::cmds::find {

using codec::field;

ZELK_DEFINE_STRUCT(MatchResult, "MatchResult", field("peerId", &MatchResult::peer_id),
                   field("multiaddrs", &MatchResult::multiaddrs),
                   field("similarity", &MatchResult::similarity),
                   field("capability", &MatchResult::capability),
                   field("lastSeen", &MatchResult::last_seen).or_default());

ZELK_DEFINE_STRUCT(FindResp, "FindResp", field("results", &FindResp::results).or_default());

std::vector<MatchResult> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<FindResp>(body);
  if (!reply) return {};
  return std::move(reply->results);
}

std::vector<MatchResult> at_least(std::vector<MatchResult> hits, float threshold) {
  std::erase_if(hits, [&](const MatchResult& h) { return !(h.similarity >= threshold); });
  return hits;
}

}  // namespace zelk::cli::cmds::find
