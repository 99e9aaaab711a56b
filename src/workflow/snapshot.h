#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"
#include "workflow_types/workflow_def.h"

// The state of one workflow run: written to <runs dir>/<run id>.json at every step, and
// handed out as a JSON value by the workflow cap and the run route.
namespace zelk::workflow::engine {

enum class RunStatus { pending, running, completed, failed };
ZELK_CODEC(RunStatus);

enum class NodeState { pending, ready, running, completed, failed, skipped };
ZELK_CODEC(NodeState);

struct NodeSnapshot {
  std::string id;
  std::string role;
  NodeState state = NodeState::pending;
  std::optional<std::string> task_id;
  std::optional<std::string> cap_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> rendered_input;  // "renderedInput"
  std::optional<nlohmann::json> selection;
  std::optional<std::string> text;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  std::optional<DateTime> started_at;
  std::optional<DateTime> completed_at;
  std::optional<std::uint64_t> latency_ms;
};
ZELK_CODEC(NodeSnapshot);

struct RunSnapshot {
  std::string run_id;
  std::string workflow;
  std::optional<workflow_types::spec::WorkflowDef> spec;
  RunStatus status = RunStatus::running;
  DateTime started_at{};
  std::optional<DateTime> finished_at;
  std::optional<std::string> error;
  std::map<std::string, nlohmann::json> inputs;  // left out when empty
  std::vector<NodeSnapshot> nodes;
};
ZELK_CODEC(RunSnapshot);

// Writes the snapshot to <runs_dir>/<run id>.json (indented JSON) through a temporary
// sibling renamed over it, so a reader or a crash never sees half a file. Without a
// directory it does nothing. Failures are logged ("[workflow] mkdir {} failed: {}",
// "[workflow] write {} failed: {}") and never stop the run.
void write_snapshot(const std::optional<std::filesystem::path>& runs_dir,
                    const RunSnapshot& snapshot);

}  // namespace zelk::workflow::engine
