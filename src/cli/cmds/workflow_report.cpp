// The Markdown and HTML reports of one workflow run, rendered from its snapshot read as a
// generic JSON value: every member is optional and has a fixed replacement.
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/cmds/workflow.h"
#include "codec/codec.h"

namespace zelk::cli::cmds::workflow {

namespace {

using nlohmann::json;

// Stands in where the spec has no entry for a node, or its entry has no text under "input".
constexpr std::string_view kTemplateNote = "template unavailable";
constexpr std::string_view kSnapshotNote = "not kept in this snapshot";
constexpr std::string_view kEmptyGraphNote = "no nodes recorded";
// Put inside the page's own style element, so the HTML report needs no stylesheet beside it.
constexpr std::string_view kStyle =
    "body{font:14px system-ui,sans-serif;max-width:1120px;margin:32px auto;padding:0 "
    "20px;line-height:1.45}pre{background:#f6f8fa;border:1px solid "
    "#d0d7de;border-radius:6px;padding:12px;overflow:auto}code{background:#f6f8fa;padding:1px "
    "4px;border-radius:4px}.node{border-top:1px solid #d0d7de;padding-top:18px;margin-top:18px}"
    ".meta{color:#57606a}";

// Gives null for a missing member and also when `obj` is not an object, so lookups can be chained
// without type checks. The pointer leads into `obj` and is good only while that value lives
// unchanged. A member that is present with the JSON value null still gives a pointer.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type, such as a number or null, counts as absent: nothing is converted to
// text.
std::optional<std::string> text_member(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or_q(const json& obj, const char* name) {
  return text_member(obj, name).value_or("?");
}

// The parser stores 15 as unsigned, while a value built from a signed C++ integer is signed; both
// are taken when not negative. -1, 12.5 and "15" give no latency, and the report then leaves the
// line out.
std::optional<std::uint64_t> latency_of(const json& node) {
  const json* v = member(node, "latency_ms");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// `from` must not be empty, as an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so that a replacement containing `from` is not replaced again:
    // doubling a backslash would otherwise go on forever.
    pos += to.size();
  }
  return text;
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A code span that shows the value as it is: the value's backticks are set off by a fence of
// more backticks than its longest run (a backslash does not escape inside a code span), and
// a line break becomes a blank, so that no value can end its span or open a fenced block.
std::string code_span(std::string_view value) {
  std::size_t longest = 0, run = 0;
  for (char c : value) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // For a value whose longest run is two backticks the fence has three; a value without any gets a
  // fence of one and no padding. The blanks keep a backtick at either end of the value from
  // joining the fence.
  const std::string fence(longest + 1, '`');
  const std::string pad = longest > 0 ? " " : "";
  return fence + pad + one_line(std::string(value)) + pad + fence;
}

// Block content: every run of three backticks loses its power to close the fence.
std::string block_escape(std::string_view text) {
  // Three backticks become one, a backslash and two, so a line that began with the run now begins
  // with a single backtick. The backslash is visible in the report, since a fenced block shows its
  // text unprocessed.
  return replace_all(std::string(text), "```", "`\\``");
}

std::string input_template(const json& snapshot, const std::string& id) {
  const json* spec = find_spec_node(snapshot, id);
  if (spec == nullptr) return std::string(kTemplateNote);
  return text_member(*spec, "input").value_or(std::string(kTemplateNote));
}

// Reads the dependencies from the spec, not from the run's node entry. Entries that are not text
// are skipped, and "none" covers a missing spec node, a missing list and a list without any text
// alike.
std::string dependency_list(const json& snapshot, const std::string& id) {
  const json* spec = find_spec_node(snapshot, id);
  const json* deps = spec ? member(*spec, "deps") : nullptr;
  if (deps == nullptr || !deps->is_array()) return "none";
  std::string out;
  for (const json& d : *deps) {
    if (!d.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += d.get<std::string>();
  }
  return out.empty() ? "none" : out;
}

// Accepts both spellings of the member. "run_id" wins when both are texts; one that is not a text
// falls through to "runId", then to "?".
std::string run_id_of(const json& snapshot) {
  if (auto id = text_member(snapshot, "run_id")) return *id;
  return text_member(snapshot, "runId").value_or("?");
}

const json& nodes_of(const json& snapshot) {
  // Static because the function returns a reference: a local array would be gone before the
  // caller's loop reads it.
  static const json kEmpty = json::array();
  const json* nodes = member(snapshot, "nodes");
  return nodes && nodes->is_array() ? *nodes : kEmpty;
}

// `text` is kept raw. Each format escapes it in its own way when it writes the block, so escaping
// it earlier would show up twice.
struct Block {
  std::string label;
  std::string text;
};

// The blocks of one node entry, in their order, for either format.
std::vector<Block> blocks_of(const json& snapshot, const json& node) {
  const std::string id = text_or_q(node, "id");
  std::vector<Block> out;
  // The first three blocks are pushed for every node, with a replacement text where the data is
  // missing. markdown() relies on this and reads them by index 0 to 2, so a conditional or
  // reordered push here breaks it.
  out.push_back({"Input Template", input_template(snapshot, id)});
  out.push_back(
      {"Rendered Input", text_member(node, "renderedInput").value_or(std::string(kSnapshotNote))});
  out.push_back({"Candidate Selection", candidate_selection_json(node)});
  if (auto text = text_member(node, "text")) out.push_back({"Output Text", *text});
  // Tests for presence, not for content: a result that is JSON null still gets its block.
  if (const json* result = member(node, "result"))
    out.push_back({"Result JSON", pretty_json(*result)});
  if (auto error = text_member(node, "error")) out.push_back({"Error", *error});
  return out;
}

std::string markdown(const json& snapshot) {
  // The run id stands in the heading outside a code span, where a line break would end the heading
  // early.
  std::string md = "# Workflow Trace: " + one_line(run_id_of(snapshot)) + "\n\n";
  md += "- Workflow: " + code_span(text_or_q(snapshot, "workflow")) + "\n";
  md += "- Status: " + code_span(text_or_q(snapshot, "status")) + "\n";
  if (auto v = text_member(snapshot, "started_at")) md += "- Started: " + code_span(*v) + "\n";
  if (auto v = text_member(snapshot, "finished_at")) md += "- Finished: " + code_span(*v) + "\n";
  if (auto v = text_member(snapshot, "error")) md += "- Error: " + code_span(*v) + "\n";
  // mermaid_dag() ends its text with a line break, so the closing fence starts a line of its own.
  md += "\n## DAG\n\n```mermaid\n" + mermaid_dag(snapshot) + "```\n\n## Nodes\n\n";
  for (const json& node : nodes_of(snapshot)) {
    const std::string id = text_or_q(node, "id");
    md += "### " + code_span(id) + "\n\n";
    md += "- State: " + code_span(text_or_q(node, "state")) + "\n";
    md += "- Role: " + code_span(text_or_q(node, "role")) + "\n";
    if (auto v = text_member(node, "task_id")) md += "- Task: " + code_span(*v) + "\n";
    if (auto v = text_member(node, "peer_id")) md += "- Peer: " + code_span(*v) + "\n";
    if (auto v = text_member(node, "cap_id")) md += "- Cap: " + code_span(*v) + "\n";
    if (auto v = latency_of(node))
      md += "- Latency: " + code_span(std::to_string(*v) + " ms") + "\n";
    md += "- Dependencies: " + code_span(dependency_list(snapshot, id)) + "\n\n";
    const auto blocks = blocks_of(snapshot, node);
    md += "#### Input Template\n\n```text\n" + block_escape(blocks[0].text);
    md += "\n```\n\n#### Rendered Input\n\n```text\n" + block_escape(blocks[1].text);
    md += "\n```\n\n#### Candidate Selection\n\n```json\n" + block_escape(blocks[2].text);
    md += "\n```\n\n";
    // The optional blocks vary in number and position, so the language of the fence is chosen by
    // label. Renaming "Result JSON" in blocks_of() without changing it here would turn its fence
    // into plain text.
    for (std::size_t i = 3; i < blocks.size(); ++i) {
      const std::string lang = blocks[i].label == "Result JSON" ? "json" : "text";
      md += "#### " + blocks[i].label + "\n\n```" + lang + "\n" + block_escape(blocks[i].text) +
            "\n```\n\n";
    }
  }
  return md;
}

// Follows the same order as markdown() but shows less: times, task, latency and dependency list
// appear only there. Values from the snapshot are escaped at the point where they are added to the
// page.
std::string html(const json& snapshot) {
  const std::string run_id = run_id_of(snapshot);
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                     html_escape("Workflow Trace: " + run_id) + "</title><style>" +
                     std::string(kStyle) + "</style></head><body>";
  page += "<h1>Workflow Trace: <code>" + html_escape(run_id) +
          "</code></h1><p class=\"meta\">Workflow <code>" +
          html_escape(text_or_q(snapshot, "workflow")) + "</code> · Status <code>" +
          html_escape(text_or_q(snapshot, "status")) + "</code></p>";
  if (auto e = text_member(snapshot, "error"))
    page += "<p><strong>Error:</strong> <code>" + html_escape(*e) + "</code></p>";
  // The arrows of the graph contain '>', which is escaped like other text; a browser turns it
  // back, so the element's text is again the graph's source.
  page += "<h2>DAG</h2><pre class=\"mermaid\">" + html_escape(mermaid_dag(snapshot)) +
          "</pre><h2>Nodes</h2>";
  for (const json& node : nodes_of(snapshot)) {
    page += "<section class=\"node\"><h3><code>" + html_escape(text_or_q(node, "id")) +
            "</code></h3><p class=\"meta\">State <code>" + html_escape(text_or_q(node, "state")) +
            "</code> · Role <code>" + html_escape(text_or_q(node, "role")) + "</code>";
    if (auto v = text_member(node, "peer_id"))
      page += " · Peer <code>" + html_escape(*v) + "</code>";
    if (auto v = text_member(node, "cap_id")) page += " · Cap <code>" + html_escape(*v) + "</code>";
    page += "</p>";
    for (const Block& b : blocks_of(snapshot, node)) html_section(page, b.label, b.text);
    page += "</section>";
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace

std::string pretty_json(const json& value) {
  return codec::to_json_pretty(value);
}

// Handles each character once, so the '&' of an entity it has just written is not escaped again:
// "<&" gives "&lt;&amp;". Single quotes pass unchanged, which suits element text and double-quoted
// attributes but not single-quoted ones.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Escapes both arguments itself; a caller must hand over raw text, or "&" would be shown as
// "&amp;".
void html_section(std::string& page, std::string_view label, std::string_view text) {
  page += "<h4>" + html_escape(label) + "</h4><pre>" + html_escape(text) + "</pre>";
}

// The first node with the id wins when ids repeat, and nodes without a text id are passed over.
// The result points into `snapshot`, which must outlive it.
const json* find_spec_node(const json& snapshot, std::string_view id) {
  const json* spec = member(snapshot, "spec");
  const json* nodes = spec ? member(*spec, "nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  for (const json& n : *nodes) {
    if (auto nid = text_member(n, "id"); nid && *nid == id) return &n;
  }
  return nullptr;
}

// Prefers the nodes of the spec and uses the run's own nodes only when the spec has no array of
// them. An empty array counts as found and gives the header line alone.
std::string mermaid_dag(const json& snapshot) {
  const json* list = nullptr;
  const json* spec = member(snapshot, "spec");
  if (spec && spec->is_object()) {
    const json* nodes = member(*spec, "nodes");
    if (nodes && nodes->is_array()) list = nodes;
  }
  if (list == nullptr) {
    const json* nodes = member(snapshot, "nodes");
    if (nodes && nodes->is_array()) list = nodes;
  }
  if (list == nullptr) return "graph TD\n  empty[\"" + std::string(kEmptyGraphNote) + "\"]\n";
  std::string out = "graph TD\n";
  // Maps each id to a generated name (n0, n1, ...), so that ids with blanks or punctuation appear
  // only inside quoted labels. When ids repeat, the later node takes over the entry and edges
  // attach to it.
  std::map<std::string, std::string> names;
  std::size_t i = 0;
  for (const json& n : *list) {
    const std::string id = text_or_q(n, "id");
    const std::string role = text_member(n, "role").value_or("");
    const std::string name = "n" + std::to_string(i++);
    names[id] = name;
    std::string label = role.empty() ? id : id + "\\n" + role;
    // Backslashes must be doubled before quotes are escaped; in the other order the backslash put
    // before a quote would be doubled too.
    label = replace_all(std::move(label), "\\", "\\\\");
    label = replace_all(std::move(label), "\"", "\\\"");
    // A label stays on its line and holds no fence: it cannot end the flowchart's block.
    label = block_escape(one_line(std::move(label)));
    out += "  " + name + "[\"" + label + "\"]\n";
  }
  // A second pass, because a node may depend on one listed after it and `names` must be complete
  // first. With a as n0 and b as n1, b depending on a gives "n0 --> n1".
  for (const json& n : *list) {
    const std::string own = names[text_or_q(n, "id")];
    const json* deps = member(n, "deps");
    if (deps == nullptr || !deps->is_array()) continue;
    for (const json& d : *deps) {
      if (!d.is_string()) continue;
      auto it = names.find(d.get<std::string>());
      // A dependency that names no listed node is dropped, as an edge to it would have no box to
      // start from.
      if (it != names.end()) out += "  " + it->second + " --> " + own + "\n";
    }
  }
  return out;
}

std::string candidate_selection_json(const json& node) {
  if (const json* selection = member(node, "selection")) return pretty_json(*selection);
  // Used only when the node has no "selection" member. The nested pairs make a JSON object whose
  // first member says the data was not kept; the others start as null, and only the cap and peer
  // can be filled in from the node.
  json replacement = {{"candidateSelection", std::string(kSnapshotNote)},
                      {"capId", json()},
                      {"peerId", json()},
                      {"similarity", json()}};
  if (auto cap = text_member(node, "cap_id")) replacement["capId"] = *cap;
  if (auto peer = text_member(node, "peer_id")) replacement["peerId"] = *peer;
  return pretty_json(replacement);
}

std::string render_report(const json& snapshot, ReportFormat format) {
  return format == ReportFormat::html ? html(snapshot) : markdown(snapshot);
}

}  // namespace zelk::cli::cmds::workflow
