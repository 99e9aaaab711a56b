#pragma once

#include <optional>
#include <string>

#include "core/result.h"

// `import` (and `backup id import`): restores the agent or owner key file from a BIP-39
// mnemonic typed at the terminal without echo. An existing key file is replaced only with
// `force`.
namespace zelk::cli::cmds::import_ {

struct Options {
  bool owner = false;  // target owner.json rather than agent.json
  std::optional<std::string> path;
  std::optional<std::string> derivation;
  bool force = false;
};

Result<void> run(const Options& options);

}  // namespace zelk::cli::cmds::import_
