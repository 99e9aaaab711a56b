#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"
#include "protocol/derived_tags.h"
#include "workflow_types/workflow_def.h"

namespace zelk::protocol {

// What kind of cap is running: "tool", "agent" or "workflow".
enum class CapabilityKind : std::uint8_t { tool, agent, workflow };
ZELK_CODEC(CapabilityKind);

// What a capability manifest defines ("llm", "workflow", "agent", "bridge", "tool"); a tap
// keeps each kind's manifests in a directory named after it plus "s".
enum class ManifestKind : std::uint8_t { llm, workflow, agent, bridge, tool };
ZELK_CODEC(ManifestKind);
// Reads the `kind` text of a manifest's [meta] table (byte for byte).
Result<ManifestKind> manifest_kind_from_text(std::string_view text);

// Which tools a cap's agent may, must not, or may externally use. A policy with none of the
// three lists is written as an empty map.
struct ToolPolicy {
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> disallowed_tools;
  std::optional<std::vector<std::string>> external_tools;

  friend bool operator==(const ToolPolicy&, const ToolPolicy&) = default;
};
ZELK_CODEC(ToolPolicy);

// The complete statement of one cap by the node that serves it: what callers see in
// capability-manifest answers and in the local API's capability lists.
struct CapabilityDescriptor {
  std::string id;
  std::string short_description;
  std::string description;
  nlohmann::json input_schema;   // the JSON Schema every call's input must satisfy
  nlohmann::json output_schema;  // the JSON Schema of the result
  std::optional<std::uint64_t> latency_ms;
  std::optional<CapabilityKind> type;
  std::optional<std::vector<std::string>> task_examples;
  std::optional<DerivedTags> derived_tags;
  std::optional<workflow_types::spec::WorkflowDef> workflow_def;
  // MIME types of accepted attachments ("text/plain", "image/*", "*/*"); empty: none.
  std::vector<std::string> accepts;
  std::vector<std::string> experimental_emits;  // also read under the name "emits"
  std::vector<std::string> requires_features;   // protocol features a caller must advertise
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  // "workspace" (or the deprecated "trusted"): the cap needs a per-call workspace.
  std::optional<std::string> workspace_mode;
  std::optional<ToolPolicy> tool_policy;

  friend bool operator==(const CapabilityDescriptor&, const CapabilityDescriptor&) = default;
};
ZELK_CODEC(CapabilityDescriptor);

// Whether a client should show the cap as needing a workspace: no for an absent or empty
// mode and for "off", "none", "false", "disabled" (any case, surrounding white space
// ignored); yes for any other text.
bool workspace_mode_needs_workspace(const std::optional<std::string>& mode);

}  // namespace zelk::protocol
