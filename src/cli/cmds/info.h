#pragma once

#include <string>

#include "core/result.h"

// `zelk info`: the daemon's raw /info document, as indented JSON with sorted members.
namespace zelk::cli::cmds::info {

Result<void> run(const std::string& api);

}  // namespace zelk::cli::cmds::info
