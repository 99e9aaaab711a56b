#pragma once

#include <optional>
#include <string>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `trace`, the view of the cap-call audit log.
namespace zelk::cmds {

struct Trace {
  std::optional<std::string> id;  // one call id (or its short form); absent: the latest calls
  bool json = false;
  std::string api = kDaemonUrl;
};

cli::parser::Command<Trace> trace_command();

}  // namespace zelk::cmds
