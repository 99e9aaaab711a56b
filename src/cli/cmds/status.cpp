#include "cli/cmds/status.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::status {

using codec::field;

ZELK_DEFINE_STRUCT(Node, "Node", field("id", &Node::id), field("capability", &Node::capability),
                   field("ok", &Node::ok), field("latencyMs", &Node::latency_ms),
                   field("peerId", &Node::peer_id).or_default(),
                   field("error", &Node::error).or_default(),
                   field("taskId", &Node::task_id).or_default(),
                   field("parentTaskId", &Node::parent_task_id).or_default());

ZELK_DEFINE_STRUCT(Resp, "Resp", field("root", &Resp::root), field("count", &Resp::count),
                   field("nodes", &Resp::nodes));

Result<Resp> read_tree_reply(std::string_view body) {
  return codec::from_json<Resp>(body).context("decode tree response");
}

}  // namespace zelk::cli::cmds::status
