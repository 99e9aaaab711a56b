#pragma once

#include <optional>
#include <string>

#include "core/result.h"

// `export` (and `backup id export`): the metadata of a key file, never its key or mnemonic.
namespace zelk::cli::cmds::export_ {

Result<void> run(const std::optional<std::string>& path);

}  // namespace zelk::cli::cmds::export_
