/*
 * Fetches the call tree of one task from the daemon and prints it as indented text or as JSON.
 * run() requests the tree, turns an HTTP or decoding failure into an error and passes the decoded
 * nodes to one of two formatters. The text formatter groups nodes under their parent tasks and
 * walks the groups recursively from the roots, while the JSON one keeps the flat list in reply
 * order. Both return strings, so run() alone writes to standard output.
 */
#include "cli/cmds/status.h"

#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/cmds/auth/list.h"
#include "cli/terminal_text.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "http/client.h"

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

namespace {

// The first `n` bytes of a text, moved back to the start of a UTF-8 character when the cut
// would fall inside one.
std::string_view tree_cut(std::string_view text, std::size_t n) {
  // The early return also keeps text[n] in range for the loop. With n = 8 and a three-byte
  // character at bytes 7 to 9, text[8] is a continuation byte, so n drops to 7 and the whole
  // character is left out.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

using Children = std::map<std::string, std::vector<const Node*>, std::less<>>;

// Prints the node and, one level deeper, its children; `path` holds the task ids above it.
void print_node(const Node& node, std::size_t depth, const Children& children,
                std::set<std::string>& path, std::string& out) {
  out += node_row(node, depth);
  if (!node.task_id) return;
  auto it = children.find(*node.task_id);
  if (it == children.end()) return;
  if (!path.insert(*node.task_id).second) return;  // a cycle: shown once on this path
  for (const Node* child : it->second) {
    // Two tasks that name each other as parent give no root, so tree_text() starts at the first,
    // A. B is printed below it, and A is skipped here because it is still in `path`.
    if (child->task_id && path.count(*child->task_id)) continue;
    print_node(*child, depth + 1, children, path, out);
  }
  // `path` covers the current branch alone; without the erase a task could not be shown again
  // under a sibling branch.
  path.erase(*node.task_id);
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

std::string node_row(const Node& node, std::size_t depth) {
  std::string row(depth * 2, ' ');
  row += node.ok ? "✓" : "✗";
  row += " [";
  row += node.task_id ? std::string(tree_cut(*node.task_id, 8)) : std::string("-");
  row += "] " + node.capability;
  if (node.peer_id) {
    if (node.peer_id->size() <= 18)
      row += " @ " + *node.peer_id;
    else
      row += " @ " + std::string(tree_cut(*node.peer_id, 16)) + "…";
  }
  row += "  (" + std::to_string(node.latency_ms) + "ms)";
  if (node.error) row += "  err: " + std::string(tree_cut(*node.error, 80));
  row += "\n";
  return row;
}

std::string tree_text(const std::vector<Node>& nodes) {
  // All task ids are collected before the nodes are split into children and roots, so a child
  // listed ahead of its parent still finds it. `children` and `roots` hold pointers into `nodes`,
  // which must not change until the walk is done.
  std::set<std::string, std::less<>> task_ids;
  for (const Node& n : nodes)
    if (n.task_id) task_ids.insert(*n.task_id);
  Children children;
  std::vector<const Node*> roots;
  for (const Node& n : nodes) {
    if (n.parent_task_id && task_ids.count(*n.parent_task_id))
      children[*n.parent_task_id].push_back(&n);
    else
      roots.push_back(&n);
  }
  if (roots.empty() && !nodes.empty()) roots.push_back(&nodes.front());
  std::string out;
  std::set<std::string> path;
  for (const Node* r : roots) print_node(*r, 0, children, path, out);
  return out;
}

std::string tree_json(const std::string& root, const std::vector<Node>& nodes) {
  nlohmann::json list = nlohmann::json::array();
  for (const Node& n : nodes)
    list.push_back({{"capability", n.capability},
                    {"error", optional_text(n.error)},
                    {"id", n.id},
                    {"latencyMs", n.latency_ms},
                    {"ok", n.ok},
                    {"parentTaskId", optional_text(n.parent_task_id)},
                    {"peerId", optional_text(n.peer_id)},
                    {"taskId", optional_text(n.task_id)}});
  // The count is taken from the list itself and `root` is the id the caller asked for; the reply's
  // own `count` and `root` are not used.
  const nlohmann::json out = {{"count", nodes.size()}, {"nodes", list}, {"root", root}};
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> run(const std::string& api, const std::string& root, bool as_json) {
  std::string_view base = api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + "/tasks/" + percent_encode(root) + "/tree";
  const http::Client client;
  auto answer = client.get_blocking(url);
  if (!answer) return std::move(answer).error().context("GET " + url);
  if (answer->status < 200 || answer->status > 299)
    return Error("daemon returned " + auth::status_with_reason(answer->status) + ": " +
                 answer->body);
  auto tree = read_tree_reply(answer->body);
  if (!tree) return std::move(tree).error();
  const std::string text = as_json ? tree_json(root, tree->nodes)
                                   : terminal_text::for_stream(stdout, tree_text(tree->nodes));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zelk::cli::cmds::status
