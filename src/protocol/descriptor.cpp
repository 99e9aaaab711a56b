/*
 * Ties the descriptor types to their wire form: word lists for the two kinds and member tables for
 * the tool policy and the descriptor. Two helpers work on single texts, one reading a manifest
 * kind through the same word list as the codec, the other judging a workspace mode.
 */
#include "protocol/descriptor.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_WORDS(CapabilityKind, "CapabilityKind", {CapabilityKind::tool, "tool"},
                  {CapabilityKind::agent, "agent"}, {CapabilityKind::workflow, "workflow"});

ZELK_DEFINE_WORDS(ManifestKind, "ManifestKind", {ManifestKind::llm, "llm"},
                  {ManifestKind::workflow, "workflow"}, {ManifestKind::agent, "agent"},
                  {ManifestKind::bridge, "bridge"}, {ManifestKind::tool, "tool"});

Result<ManifestKind> manifest_kind_from_text(std::string_view text) {
  // Wrapping the text as a JSON string lets the codec's word list decide, so a new kind is added
  // in one place and an unlisted word comes back as the codec's error.
  nlohmann::json word = std::string(text);
  return codec::from_value<ManifestKind>(word);
}

// In the array form all three are given, each possibly null.
ZELK_DEFINE_STRUCT(ToolPolicy, "ToolPolicy",
                   field("allowedTools", &ToolPolicy::allowed_tools).in_array().or_default(),
                   field("disallowedTools", &ToolPolicy::disallowed_tools).in_array().or_default(),
                   field("externalTools", &ToolPolicy::external_tools).in_array().or_default());

// The id, both descriptions and both schemas have no default and must be present; the rest may be
// left off.
ZELK_DEFINE_STRUCT(
    CapabilityDescriptor, "CapabilityDescriptor", field("id", &CapabilityDescriptor::id),
    field("shortDescription", &CapabilityDescriptor::short_description),
    field("description", &CapabilityDescriptor::description),
    field("inputSchema", &CapabilityDescriptor::input_schema),
    field("outputSchema", &CapabilityDescriptor::output_schema),
    field("latencyMs", &CapabilityDescriptor::latency_ms).or_default(),
    field("type", &CapabilityDescriptor::type).or_default(),
    field("taskExamples", &CapabilityDescriptor::task_examples).or_default(),
    field("derivedTags", &CapabilityDescriptor::derived_tags).or_default(),
    field("workflowDef", &CapabilityDescriptor::workflow_def).or_default(),
    field("accepts", &CapabilityDescriptor::accepts).or_default().skip_empty(),
    field("experimentalEmits", &CapabilityDescriptor::experimental_emits)
        .or_default()
        .skip_empty()
        .also("emits"),
    field("requires", &CapabilityDescriptor::requires_features).or_default().skip_empty(),
    field("requiresReverseTools", &CapabilityDescriptor::requires_reverse_tools).or_default(),
    field("optionalReverseTools", &CapabilityDescriptor::optional_reverse_tools).or_default(),
    field("workspaceMode", &CapabilityDescriptor::workspace_mode).or_default(),
    field("toolPolicy", &CapabilityDescriptor::tool_policy).or_default());

// Trims, lowers the case, then compares the whole word: " Off " becomes "off" and gives false,
// while "workspace" and an unlisted word such as "no" give true.
bool workspace_mode_needs_workspace(const std::optional<std::string>& mode) {
  if (!mode) return false;
  // A view, so trimming moves its ends and leaves the caller's text unchanged.
  std::string_view s = *mode;
  // The character functions are undefined for negative values other than EOF, which a plain char
  // can hold for bytes above 127, hence the cast.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The empty entry also covers a mode of white space only, which trims to nothing.
  static constexpr std::array<std::string_view, 5> kNoWorkspace = {"", "off", "none", "false",
                                                                   "disabled"};
  return std::find(kNoWorkspace.begin(), kNoWorkspace.end(), lower) == kNoWorkspace.end();
}

}  // namespace zelk::protocol
