#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"
#include "workflow_types/workflow_def_error.h"

namespace zelk::workflow_types::spec {

// An input that a run of a workflow may be given.
struct InputDef {
  std::string name;
  std::string description;
  bool required = false;

  friend bool operator==(const InputDef&, const InputDef&) = default;
};
ZELK_CODEC(InputDef);

// One node of a workflow: a call to a cap chosen by role, whose input is a template.
struct NodeDef {
  std::string id;
  std::string role;
  std::string input;
  std::vector<std::string> deps;
  std::vector<std::string> different_from;
  std::optional<float> min_similarity;
  std::optional<std::uint64_t> timeout_secs;
  bool critical = true;

  friend bool operator==(const NodeDef&, const NodeDef&) = default;
};
ZELK_CODEC(NodeDef);

// A named graph of nodes and the inputs a run may be given. Member names are snake_case in
// every encoding; readers judge no graph property (ids, deps, cycles).
struct WorkflowDef {
  std::string name;
  std::string description;
  std::vector<InputDef> inputs;
  std::vector<NodeDef> nodes;

  friend bool operator==(const WorkflowDef&, const WorkflowDef&) = default;
};
ZELK_CODEC(WorkflowDef);

// The node ids in an order where every node follows its dependencies, or the first problem:
// a repeated id, a dependency naming no node, a cycle. Among ready nodes the order is fixed
// (the greatest id of the roots first; of the nodes released together, the smallest first),
// whatever the order of the definition's nodes otherwise.
std::variant<std::vector<std::string>, SpecError> validate(const WorkflowDef& def);

// A definition from one JSON document (object or array form); not validated.
Result<WorkflowDef> from_json_str(std::string_view text);
// A definition from one YAML document; failures name the path and position of the value.
Result<WorkflowDef> from_yaml_str(std::string_view text);
// The YAML text of a definition (the file form of saved workflows).
Result<std::string> to_yaml_string(const WorkflowDef& def);

}  // namespace zelk::workflow_types::spec
