/*
 * Holds the parsed arguments of `trace`, with their defaults.
 */
#pragma once

#include <optional>
#include <string>

namespace zelk::cmds {

struct Trace {
  std::optional<std::string> id;
  bool json = false;
  std::string api = "http://127.0.0.1:7878";
};

}  // namespace zelk::cmds
