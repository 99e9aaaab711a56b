#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/descriptor.h"
#include "protocol/session_strategy.h"

namespace zelk::protocol {

// The body of POST /capabilities/register, through which the program's own commands register
// a cap with the running daemon. The reader checks shapes only: which modes, outputs,
// providers or levels mean something, and what an absent one means, is the route handler's
// decision. Read with codec::from_json_tracked so that a failure names the member.
struct CapRegisterReq {
  std::string id;
  std::string cmd;
  std::optional<std::string> mode;
  std::optional<std::string> output;
  std::optional<std::string> short_description;
  std::optional<std::string> description;
  bool trust_caller = false;
  bool requires_approval = false;
  bool use_auth_proxy = false;
  std::optional<std::string> provider;
  std::vector<std::string> trusted_peers;
  std::vector<std::string> identity_trusted_peers;
  std::vector<std::string> credential_trusted_peers;
  std::vector<std::string> network_outbound;
  std::optional<std::string> sandbox_level;
  SessionStrategy session_strategy;  // stateless when absent
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  // A workflow definition in its JSON form, read by the handler; kept here unread.
  std::optional<nlohmann::json> workflow_def;
  std::optional<nlohmann::json> bridge_proxy;
  std::vector<std::string> env_passthrough;
  std::vector<std::string> accepts;
  std::vector<std::string> experimental_emits;  // also read under the name "emits"
  std::vector<std::string> requires_features;
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<ToolPolicy> tool_policy;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> network_access;
  std::optional<std::string> file_access;

  friend bool operator==(const CapRegisterReq&, const CapRegisterReq&) = default;
};
ZELK_CODEC(CapRegisterReq);

}  // namespace zelk::protocol
