#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/parser/command.h"
#include "discovery/embedding.h"

// Arguments of the commands that find things: `find` (semantic mesh search, or one peer's
// visible caps), `cmd` (a command of this program by description), `owner` (caps grouped by
// owner) and `describe` (the full signature of one cap).
namespace zelk::cmds {

// The default of the `--embed` options of `find` and `publish`: the program's embedding
// service, plain HTTP on port 9003.
inline constexpr const char* kEmbedServiceUrl = discovery::embedding::kDefaultEmbedBase;

struct Find {
  std::optional<std::string> query;
  std::optional<std::string> peer_id;  // --pid (also --peer-id)
  std::optional<std::string> cap;
  std::optional<std::string> alias;
  bool no_save = false;
  std::size_t k = 5;
  std::string embed = kEmbedServiceUrl;
  std::optional<float> threshold;
  bool detailed = false;
  bool decentralized = false;
};

struct Cmd {
  std::string query;
  std::size_t k = 3;
  std::optional<float> threshold;
};

struct Owner {
  std::optional<std::string> owner_id;  // absent: the user's own
};

struct Describe {
  std::optional<std::string> capability;
  std::string peer;
  std::optional<std::string> peer_id;
  bool json = false;
  std::size_t k = 5;
  std::optional<std::string> cap;
  std::string query;
};

cli::parser::Command<Find> find_command();
cli::parser::Command<Cmd> cmd_command();
cli::parser::Command<Owner> owner_command();
cli::parser::Command<Describe> describe_command();

}  // namespace zelk::cmds
