#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `roundtable`: one call fanned out to several caps in parallel, for one or more
// rounds.
namespace zelk::cmds {

struct RoundtableInvoke {
  std::string api = kDaemonUrl;
  std::vector<std::string> invite;  // "peerSpec/capId" each, at least one, split by the command
  std::uint32_t rounds = 1;
  std::string input;
  std::optional<std::string> session;
  std::uint64_t timeout_secs = 120;
  bool json = false;
};
using RoundtableCommand = std::variant<RoundtableInvoke>;

struct Roundtable {
  RoundtableCommand command;
};

cli::parser::Command<Roundtable> roundtable_command();

}  // namespace zelk::cmds
