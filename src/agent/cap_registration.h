#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/capability.h"
#include "agent/delegate.h"
#include "core/result.h"
#include "workflow_types/workflow_def.h"

// The capability factory: turns one build spec into a runnable cap that the caller registers
// (at start-up, on a cap reload, on a registration through the local API).
namespace zelk::agent::cap_registration {

// A workflow run as a graph of calls through a Delegator.
struct WorkflowBuild {
  std::string id;
  workflow_types::spec::WorkflowDef def;
  std::optional<std::string> short_description;
  std::filesystem::path runs_dir;
};

// A command-line cap: a bridged tool, or, when `bridge_proxy` is present, an adapter-bridge cap
// (a sandboxed child behind its own credential proxy). `settings` carries the id, the command,
// the descriptor texts and schemas, the stdin and output modes and the sandbox level.
struct BridgeBuild {
  bridge::bridge_exec::BridgeCapSettings settings;
  std::vector<std::string> env_passthrough;
  std::optional<nlohmann::json> bridge_proxy;
};

using CapBuildSpec = std::variant<WorkflowBuild, BridgeBuild>;

// Makes a new shared Delegator each time it is called (only workflow caps use it).
using DelegatorFactory = std::function<std::shared_ptr<delegate::Delegator>()>;

// The cap of the spec, or why it cannot be built ("cmd 不能空", the bridged constructor's
// refusal, "workflow spec invalid: {}").
boost::asio::awaitable<Result<capability::CapabilityPtr>> build_capability(
    CapBuildSpec spec, DelegatorFactory delegators);

// The adapter-bridge kind alone.
boost::asio::awaitable<Result<capability::CapabilityPtr>> build_bridge_adapter_capability(
    BridgeBuild spec);

}  // namespace zelk::agent::cap_registration
