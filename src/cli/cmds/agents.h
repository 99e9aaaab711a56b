#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/agent_args.h"
#include "codec/declare.h"
#include "core/result.h"

// `zelk agents`: a small catalogue of named agents per working directory in
// ~/.zelk/agents.json, and `bundle`, which starts several SOUL agents as children of this
// program until Ctrl-C.
namespace zelk::cli::cmds::agents {

struct AgentEntry {
  std::string name;
  std::string description;
  std::optional<std::string> short_description;  // "shortDescription"
  std::vector<std::string> task_examples;        // "taskExamples", written when not empty
  std::string registered_at;                     // "registeredAt", RFC 3339 (+00:00)

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};
ZELK_CODEC(AgentEntry);

// Working directory -> its agents, in insertion order.
using AgentsMap = std::map<std::string, std::vector<AgentEntry>>;

// One item of a bundle file, and the file's defaults section.
struct BundleAgent {
  std::optional<std::string> file;
  bool enabled = false;
};
struct BundleSettings {
  std::optional<std::string> sandbox;
  std::optional<std::string> reasoning;
};
struct Bundle {
  std::vector<BundleAgent> agents;
  BundleSettings defaults;
};

// The folder given, else the current working directory.
Result<std::string> dir_or_current(const std::optional<std::string>& dir);
// Drops every entry called exactly `name`, keeping the order of the rest.
void remove_named(std::vector<AgentEntry>& entries, std::string_view name);

// Reads a bundle file's text (a line-oriented subset of YAML: `agents:` items with `file`
// and `enabled`, `defaults:` with `sandbox` and `reasoning`). Never fails.
Bundle parse_bundle(std::string_view text);
void parse_bundle_line(BundleAgent& item, std::string_view text);

// The command.
Result<void> run(const zelk::cmds::AgentsCommand& command);

}  // namespace zelk::cli::cmds::agents
