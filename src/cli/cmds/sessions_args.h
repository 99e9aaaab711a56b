#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "cli/parser/command.h"

// Arguments of the commands that look at what the node keeps about peers, sessions and logs:
// `reputation`, `sessions`, `cleanup-zombies` and `logs` (`transcript` has its own family).
namespace zelk::cmds {

struct ReputationList {};
struct ReputationShow {
  std::string peer;
};
struct ReputationReset {
  std::optional<std::string> peer;  // absent: wipe every record
};
using ReputationCommand = std::variant<ReputationList, ReputationShow, ReputationReset>;

struct Reputation {
  ReputationCommand command;
};

struct SessionsList {
  std::string api;
};
struct SessionsKill {
  std::string session_id;
  std::string api;
};
struct SessionsBridges {
  std::optional<std::string> id;  // absent: an overview of every bridge
  bool reset = false;
};
struct SessionsFiles {
  std::string session_id;
};
struct SessionsTail {
  std::string session_id;
  std::size_t n = 50;
  bool follow = false;
};
using SessionsCommand =
    std::variant<SessionsList, SessionsKill, SessionsBridges, SessionsFiles, SessionsTail>;

struct Sessions {
  SessionsCommand command;
};

struct CleanupZombies {
  std::string api;
};

struct Logs {
  std::size_t lines = 100;
  bool follow = false;
};

cli::parser::Command<Reputation> reputation_command();
cli::parser::Command<Sessions> sessions_command();
cli::parser::Command<CleanupZombies> cleanup_zombies_command();
cli::parser::Command<Logs> logs_command();

}  // namespace zelk::cmds
