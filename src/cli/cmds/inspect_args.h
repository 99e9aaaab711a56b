#pragma once

#include <string>
#include <variant>

#include "cli/parser/command.h"

// Arguments of `inspect`: the cap metadata that publishing derived (its routing tags).
namespace zelk::cmds {

struct InspectTags {
  std::string cap_id;
  bool refresh = false;  // re-derive the tags
  bool clear = false;    // drop the cached tags; both may be given
};
using InspectCommand = std::variant<InspectTags>;

struct Inspect {
  InspectCommand command;
};

cli::parser::Command<Inspect> inspect_command();

}  // namespace zelk::cmds
