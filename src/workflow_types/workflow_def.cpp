/*
 * Maps workflow definitions to and from their encoded forms and checks their node graph. The field
 * tables drive the JSON and YAML functions at the end, which accept a graph of any shape. validate
 * is a separate step for the caller: it tests ids, then dependencies, then sorts the graph to find
 * an order or a cycle.
 */
#include "workflow_types/workflow_def.h"

#include "codec/codec.h"

namespace zelk::workflow_types::spec {

using codec::field;

// Inputs and nodes also arrive inside peers' cap lists, written by other programs: there an
// unknown key's value is skipped whatever it holds.
ZELK_DEFINE_STRUCT_SKIPPING_ANY(InputDef, "InputDef", field("name", &InputDef::name),
                                field("description", &InputDef::description).or_default(),
                                field("required", &InputDef::required).or_default());

// The value form holds the similarity threshold widened exactly from 32 bits
// (0.699999988079071 for 0.7), where the text forms write its shortest text.
ZELK_DEFINE_STRUCT_SKIPPING_ANY(NodeDef, "NodeDef", field("id", &NodeDef::id),
                                field("role", &NodeDef::role), field("input", &NodeDef::input),
                                field("deps", &NodeDef::deps).or_default(),
                                field("different_from", &NodeDef::different_from).or_default(),
                                field("min_similarity", &NodeDef::min_similarity).or_default(),
                                field("timeout_secs", &NodeDef::timeout_secs).or_default(),
                                field("critical", &NodeDef::critical).or_default([] {
                                  // Agrees with the initializer of NodeDef::critical; the two must
                                  // change together.
                                  return true;
                                }));

ZELK_DEFINE_STRUCT(WorkflowDef, "WorkflowDef", field("name", &WorkflowDef::name),
                   field("description", &WorkflowDef::description).or_default(),
                   field("inputs", &WorkflowDef::inputs).or_default(),
                   field("nodes", &WorkflowDef::nodes).counts_given());

}  // namespace zelk::workflow_types::spec

#include <algorithm>
#include <map>
#include <unordered_map>

#include "codec/yaml.h"

namespace zelk::workflow_types::spec {

// Duplicates are looked for in all nodes before any dependency is checked, and unknown
// dependencies before cycles. A definition without nodes gives an empty order.
std::variant<std::vector<std::string>, SpecError> validate(const WorkflowDef& def) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < def.nodes.size(); ++i)
    if (!index.emplace(def.nodes[i].id, i).second)
      return SpecError{SpecError::DuplicateNode{def.nodes[i].id}};
  for (const auto& n : def.nodes)
    for (const auto& d : n.deps)
      if (!index.contains(d)) return SpecError{SpecError::UnknownDep{n.id, d}};

  // pending[i] counts the dependencies of node i not yet placed. A dependency listed twice counts
  // twice and also appears twice in dependents, so the count still reaches 0.
  std::vector<std::size_t> pending(def.nodes.size(), 0);
  std::vector<std::vector<std::string>> dependents(def.nodes.size());
  for (std::size_t i = 0; i < def.nodes.size(); ++i) {
    pending[i] = def.nodes[i].deps.size();
    // at() cannot throw here, since the loop above has rejected unknown ids.
    for (const auto& d : def.nodes[i].deps) dependents[index.at(d)].push_back(def.nodes[i].id);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::vector<std::string> ready;
  for (std::size_t i = 0; i < def.nodes.size(); ++i)
    if (pending[i] == 0) ready.push_back(def.nodes[i].id);
  // ready is used as a stack, so ascending order puts the greatest root on top. With roots a and
  // b, and c and d both depending on a, the result is b, a, c, d.
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> order;
  order.reserve(def.nodes.size());
  while (!ready.empty()) {
    std::string id = std::move(ready.back());
    ready.pop_back();
    // Looked up before id is moved into order.
    const std::size_t at = index.at(id);
    order.push_back(std::move(id));
    auto released = dependents[at];
    // Descending, so that the smallest released id is pushed last and taken first.
    std::sort(released.begin(), released.end(), std::greater<>());
    for (auto& r : released)
      if (--pending[index.at(r)] == 0) ready.push_back(std::move(r));
  }
  // Nodes on a cycle, or depending on one, never reach 0 and are missing from order. A node that
  // depends on itself is caught the same way.
  if (order.size() != def.nodes.size()) return SpecError{SpecError::Cycle{}};
  return order;
}

Result<WorkflowDef> from_json_str(std::string_view text) {
  return codec::from_json<WorkflowDef>(text);
}

Result<WorkflowDef> from_yaml_str(std::string_view text) {
  return codec::from_yaml<WorkflowDef>(text);
}

Result<std::string> to_yaml_string(const WorkflowDef& def) {
  return codec::to_yaml(def);
}

}  // namespace zelk::workflow_types::spec
