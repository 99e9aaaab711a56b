#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `delegate`: a role described in plain language, resolved to a peer and cap,
// then called.
namespace zelk::cmds {

struct Delegate {
  std::string role;
  std::string input = "{}";  // not checked as JSON here
  std::optional<std::string> session;
  std::vector<std::string> different_from;  // peer ids or cap ids to skip
  std::optional<std::string> parent_task_id;
  std::size_t k = 8;
  std::optional<float> min_similarity;
  bool json = false;
  std::string api = kDaemonUrl;
};

cli::parser::Command<Delegate> delegate_command();

}  // namespace zelk::cmds
