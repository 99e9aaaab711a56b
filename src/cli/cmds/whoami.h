#pragma once

#include <optional>
#include <string>
#include <vector>

// `whoami` (and `me` without a subcommand): the agent peer id, the owner identity and the
// daemon's listening addresses, from the running daemon or else from the key files. Never
// fails; missing pieces become hint lines.
namespace zelk::cli::cmds::whoami {

enum class PeerSource { daemon, agent_file };

// What the summary shows.
struct Identity {
  std::optional<std::string> peer_id;
  std::optional<PeerSource> source;
  std::vector<std::string> multiaddrs;
  std::optional<std::string> owner_id;
  std::optional<std::string> derivation_path;
};

// Asks the daemon (GET /info within 1.5 s) and reads agent.json and owner.json as needed; a
// failing owner.json is reported on standard error.
Identity gather();
// The summary text.
std::string render(const Identity& id);

void run();

}  // namespace zelk::cli::cmds::whoami
