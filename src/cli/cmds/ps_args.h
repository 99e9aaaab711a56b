#pragma once

#include <optional>
#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the commands that follow the daemon's tasks: `ps`, `watch` and `task-tree`.
namespace zelk::cmds {

struct Ps {
  bool all = false;  // terminal tasks too, within their retention window
  bool json = false;
  std::string api = kDaemonUrl;
};

struct Watch {
  std::optional<std::string> id;  // absent: every task of the daemon
  std::string api = kDaemonUrl;
};

struct TaskTree {
  std::string task_id;
  bool json = false;
  std::string api = kDaemonUrl;
};

cli::parser::Command<Ps> ps_command();
cli::parser::Command<Watch> watch_command();
cli::parser::Command<TaskTree> task_tree_command();

}  // namespace zelk::cmds
