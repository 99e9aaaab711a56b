#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// `status`: the task tree view. The calls that make up one delegated task or workflow run
// (GET /tasks/{id}/tree, built by the daemon from its audit rows), shown as an indented tree
// or as JSON. `task-tree` (alias `tree`) and the workflow command's status view both use it.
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

// One row of the text view at `depth`: "{indent}{✓|✗} [{task}] {capability}{ @ peer}
// ({latency}ms){  err: ...}" with its line feed. Task ids are cut to 8 bytes, peer ids longer
// than 18 bytes to 16 and "…", errors to 80 bytes (never inside a UTF-8 character).
std::string node_row(const Node& node, std::size_t depth);

// The text view: nodes whose parent task is in the list hang below it (in list order), the
// others are roots; with no root at all the first node is the only one. A node is never shown
// twice on one path, so parent cycles end.
std::string tree_text(const std::vector<Node>& nodes);

// The JSON view: {"count", "nodes" (the eight keys of each node, absent values as null),
// "root": `root`}, keys sorted, two-space indented, with its line end.
std::string tree_json(const std::string& root, const std::vector<Node>& nodes);

// Fetches {api}/tasks/{root}/tree (trailing "/" of `api` dropped, the id percent-encoded) and
// prints the text or JSON view on standard output. Fails with "GET {url}: ..." when the
// daemon cannot be reached, "daemon returned {status}: {body}" for a status outside 2xx, and
// "decode tree response: ..." for a body that is not a tree.
Result<void> run(const std::string& api, const std::string& root, bool as_json);

}  // namespace zelk::cli::cmds::status
