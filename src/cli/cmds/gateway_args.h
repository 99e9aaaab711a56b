#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser/command.h"

// Arguments of `gateway`: the messaging-platform gateways registered on this machine.
namespace zelk::cmds {

struct GatewayAdd {
  std::string platform;                // telegram, slack, discord, ...
  std::optional<std::string> name;     // absent: the platform id
  std::vector<std::string> env_pairs;  // each "KEY=VAL" as typed, not split here
  bool force = false;
};
struct GatewayList {};
struct GatewayRemove {
  std::string name;
};
using GatewayCommand = std::variant<GatewayAdd, GatewayList, GatewayRemove>;

struct Gateway {
  GatewayCommand command;
};

cli::parser::Command<Gateway> gateway_command();

}  // namespace zelk::cmds
