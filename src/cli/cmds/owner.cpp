#include "cli/cmds/owner.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::owner {

using codec::field;

ZELK_DEFINE_STRUCT(MatchEntry, "MatchEntry", field("peerId", &MatchEntry::peer_id),
                   field("capability", &MatchEntry::capability));

ZELK_DEFINE_STRUCT(OwnerFindResp, "OwnerFindResp",
                   field("results", &OwnerFindResp::results).or_default());

Result<std::vector<MatchEntry>> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<OwnerFindResp>(body);
  if (!reply) return std::move(reply).error().context("parse /find response");
  return std::move(reply->results);
}

}  // namespace zelk::cli::cmds::owner
