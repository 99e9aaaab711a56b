#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/declare.h"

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

}  // namespace zelk::workflow_types::spec
