#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// AGENTS.md onboarding: gives a cap its ~/.zelk/agents/<id>/AGENTS.md (a copied file, the
// kind's template in the editor, a draft by a model cap of the daemon, or an empty
// placeholder) and asks the daemon to derive the cap's boundary tags from it.
namespace zelk::cli::cmds::onboarding {

struct AgentsMdOptions {
  std::optional<std::string> mode;  // "manual", "ai" or "skip"
  std::optional<std::string> file;
  std::optional<std::string> describe;
  std::optional<std::string> api;  // default http://127.0.0.1:7878
};

struct AgentsMdOutcome {
  std::filesystem::path path;
  std::string source;  // "file:<path>", "manual", "skip", "ai:<author>", "ai:fallback-template"...
  std::size_t bytes = 0;
  bool authored = false;
};

boost::asio::awaitable<Result<AgentsMdOutcome>> author_agents_md(AgentsMdOptions options,
                                                                 std::string cap_id,
                                                                 std::string kind);

// Runs $EDITOR (else vi) as one program name on the path and waits for it.
Result<void> open_in_editor(const std::filesystem::path& path);

// POST <api>/capabilities/<id>/tags; prints one line to standard error, never fails.
boost::asio::awaitable<void> kick_indexer(std::string api, std::string cap_id);

}  // namespace zelk::cli::cmds::onboarding
