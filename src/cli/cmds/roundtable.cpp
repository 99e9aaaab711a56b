#include "cli/cmds/roundtable.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::roundtable {

using codec::field;

ZELK_DEFINE_STRUCT(Reply, "Reply", field("peerId", &Reply::peer_id), field("capId", &Reply::cap_id),
                   field("round", &Reply::round), field("text", &Reply::text),
                   field("latencyMs", &Reply::latency_ms),
                   field("error", &Reply::error).or_default());

ZELK_DEFINE_STRUCT(Resp, "Resp", field("replies", &Resp::replies), field("rounds", &Resp::rounds));

Result<Resp> read_invoke_reply(std::string_view body) {
  return codec::from_json<Resp>(body);
}

}  // namespace zelk::cli::cmds::roundtable
