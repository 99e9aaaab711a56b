/*
 * Maps the agents registry to and from JSON and loads it from agents.json in the state directory,
 * giving none on any failure.
 */
#include "identity/agents_config.h"

#include "codec/codec.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::identity::agents_config {

using codec::field;

ZELK_DEFINE_WORDS(AgentVisibility, "AgentVisibility", {AgentVisibility::public_, "public"},
                  {AgentVisibility::unlisted, "unlisted"}, {AgentVisibility::gated, "gated"});

// Keys marked or_default may be absent from the JSON, so an entry with just a name is enough.
ZELK_DEFINE_STRUCT(AgentEntry, "AgentEntry", field("name", &AgentEntry::name),
                   field("description", &AgentEntry::description).or_default(),
                   field("visibility", &AgentEntry::visibility).or_default(),
                   field("allowedOwners", &AgentEntry::allowed_owners).or_default());

ZELK_DEFINE_STRUCT(AgentsFile, "AgentsFile", field("version", &AgentsFile::version),
                   field("agents", &AgentsFile::agents),
                   field("default", &AgentsFile::default_entry).or_default());

std::optional<AgentsFile> load_agents_file() {
  auto text = read_file(core::zelk_home() / "agents.json");
  // Bytes that are not valid UTF-8 are refused before the JSON parser sees them.
  if (!text || !codec::is_valid_utf8(*text)) return std::nullopt;
  auto file = codec::from_json<AgentsFile>(*text);
  if (!file) return std::nullopt;
  return *std::move(file);
}

}  // namespace zelk::identity::agents_config
