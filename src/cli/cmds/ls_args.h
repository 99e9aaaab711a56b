#pragma once

#include <cstdint>

#include "cli/parser/command.h"

// Arguments of `ls`: the zelk daemons running on this machine, found by scanning a range of
// local ports.
namespace zelk::cmds {

struct LsArgs {
  std::uint16_t port_start = 7878;  // first port scanned, included
  std::uint16_t port_end = 7888;    // last port scanned, included; not compared with the first
  bool peers = false;               // list each daemon's connected peers too
  bool json = false;
};

// The `Ls` command holds its argument structure.
struct Ls : LsArgs {};

cli::parser::Command<Ls> ls_command();

}  // namespace zelk::cmds
