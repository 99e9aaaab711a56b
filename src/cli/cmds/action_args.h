#pragma once

#include <string>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `action`: the user actions the daemon holds (list, route the next one to a
// peer, complete one by hand).
namespace zelk::cmds {

struct ActionList {
  std::string api = kDaemonUrl;
  bool json = false;
};
struct ActionRoute {
  std::string peer_id;  // the peer the next pending action goes to
  std::string api = kDaemonUrl;
};
struct ActionComplete {
  std::string action_id;
  std::string result;  // a JSON text, handed on unparsed
  std::string api = kDaemonUrl;
};
using ActionCommand = std::variant<ActionList, ActionRoute, ActionComplete>;

struct Action {
  ActionCommand command;
};

cli::parser::Command<Action> action_command();

}  // namespace zelk::cmds
