#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/descriptor.h"
#include "protocol/session_strategy.h"

namespace zelk::protocol {

// A cap the owner registered on this machine: one element of the array in caps.json.
struct BridgeCapEntry {
  std::string id;
  std::string cmd;                    // the bridged tool's command line
  std::string mode = "stdin-text";    // "stdin-text", "stdin-json" or "prompt-arg"
  std::string output = "text-lines";  // "text-lines" or "ndjson-events"
  std::optional<std::string> short_description;
  std::optional<std::string> description;
  bool use_auth_proxy = false;
  std::optional<std::string> provider;  // of the credential proxy; "anthropic" when none
  bool trust_caller = false;            // no per-caller filesystem confinement
  std::vector<std::string> trusted_peers;
  std::vector<std::string> identity_trusted_peers;
  std::vector<std::string> credential_trusted_peers;
  std::vector<std::string> network_outbound;  // egress allow-list of hosts
  std::optional<std::string> sandbox_level;   // "L0" to "L3"; none: the default level
  SessionStrategy session_strategy;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  std::optional<workflow_types::spec::WorkflowDef> workflow_def;
  std::vector<std::string> accepts;
  std::vector<std::string> experimental_emits;
  std::vector<std::string> requires_features;
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<ToolPolicy> tool_policy;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> network_access;  // declared; only reported
  std::optional<std::string> file_access;     // declared; only reported
  bool requires_approval = false;  // calls wait for the owner's approval (written only when set)

  friend bool operator==(const BridgeCapEntry&, const BridgeCapEntry&) = default;
};
ZELK_CODEC(BridgeCapEntry);

}  // namespace zelk::protocol
