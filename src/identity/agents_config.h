#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/declare.h"

// The agents registry, agents.json in the state directory (found by the core rule), in the
// versioned shape the MCP server reads to learn its own name and description.
namespace zelk::identity::agents_config {

enum class AgentVisibility { public_, unlisted, gated };
ZELK_CODEC(AgentVisibility);

struct AgentEntry {
  std::string name;
  std::optional<std::string> description;
  std::optional<AgentVisibility> visibility;
  std::vector<std::string> allowed_owners;

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};
ZELK_CODEC(AgentEntry);

struct AgentsFile {
  std::uint8_t version = 0;                  // any value; none is acted on
  std::map<std::string, AgentEntry> agents;  // by agent name, in byte order of the names
  std::optional<AgentEntry> default_entry;   // "default"

  friend bool operator==(const AgentsFile&, const AgentsFile&) = default;
};
ZELK_CODEC(AgentsFile);

// The registry, or none when the file is missing, unreadable or not in this shape (one bad
// entry spoils the whole file). Never reports why.
std::optional<AgentsFile> load_agents_file();

}  // namespace zelk::identity::agents_config
