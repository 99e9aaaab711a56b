#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `log`: read-only queries over past calls, sessions, pending approvals, peer
// reputation and the raw log files.
namespace zelk::cmds {

struct LogCalls {
  std::optional<std::string> id;  // absent: the latest calls
  bool json = false;
  std::string api = kDaemonUrl;
};
struct LogSessions {
  std::string api = kDaemonUrl;
};
struct LogApprovals {
  std::string api = kDaemonUrl;
};
struct LogReputation {
  std::optional<std::string> peer;  // absent: every peer
};
struct LogRaw {
  std::size_t lines = 50;
  bool follow = false;
};
using LogCommand = std::variant<LogCalls, LogSessions, LogApprovals, LogReputation, LogRaw>;

struct Log {
  LogCommand command;
};

cli::parser::Command<Log> log_command();

}  // namespace zelk::cmds
