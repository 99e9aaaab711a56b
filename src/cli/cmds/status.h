#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// `status`: the call tree below one task (GET /tasks/{id}/tree), built by the daemon from
// its audit rows.
namespace zelk::cli::cmds::status {

// One call of the tree; it hangs below the node whose `task_id` its `parent_task_id` names.
struct Node {
  std::string id;  // of the audit row
  std::string capability;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> peer_id;
  std::optional<std::string> error;
  std::optional<std::string> task_id;
  std::optional<std::string> parent_task_id;
};
ZELK_CODEC(Node);

struct Resp {
  std::string root;
  std::uint64_t count = 0;
  std::vector<Node> nodes;
};
ZELK_CODEC(Resp);

// The tree of a reply body; fails with context "decode tree response".
Result<Resp> read_tree_reply(std::string_view body);

}  // namespace zelk::cli::cmds::status
