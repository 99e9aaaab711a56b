/*
 * Plain value structs that carry parsed arguments from the parser to the code that runs `call` and
 * `task`. The initializers give a Call or Task built without the parser usable defaults, and an
 * empty optional means the flag was not given.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `call` and of `task` with its subcommands.
namespace zelk::cmds {

struct Call {
  std::optional<std::string> peer;
  std::optional<std::string> peer_id;
  std::optional<std::string> query;
  std::optional<std::string> cap;
  std::string input = "{}";
  std::size_t k = 3;
  std::optional<float> threshold;
  bool validate = false;
  std::optional<std::string> session;
  bool new_session = false;
  std::uint64_t timeout = 900;
  bool stream = false;
  bool async = false;
  std::string api = kDaemonUrl;
  std::uint32_t max_retries = 3;
  std::uint64_t max_wait = 60;
  std::vector<std::string> attach;
};

struct TaskList {};
struct TaskGet {
  std::string id;
};
struct TaskWait {
  std::string id;
  std::optional<std::uint64_t> timeout;
};
struct TaskCancel {
  std::string id;
};
struct TaskLogs {
  std::string id;
};
struct TaskWatch {
  std::string id;
};
using TaskCommand = std::variant<TaskList, TaskGet, TaskWait, TaskCancel, TaskLogs, TaskWatch>;

struct Task {
  // Starts out as TaskList, the first alternative; adding another type in front of it in
  // TaskCommand would change that silent default.
  TaskCommand command;
  std::string api = kDaemonUrl;
};

cli::parser::Command<Call> call_command();
cli::parser::Command<Task> task_command();

}  // namespace zelk::cmds
