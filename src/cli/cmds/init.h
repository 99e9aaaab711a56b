#pragma once

#include <filesystem>

#include "core/result.h"

// `zelk init`: creates the owner identity (~/.zelk/owner.json) from a fresh BIP-39 mnemonic
// with a transcription quiz, restores it from a mnemonic, or skips. Some outcomes end the
// process with their own status (2: no terminal, 3: quiz failed).
namespace zelk::cli::cmds::init {

Result<void> run(bool force, bool yes);

// Generates, writes and shows a fresh owner key; without `yes` also runs the quiz.
Result<void> generate_owner_key(const std::filesystem::path& path, bool yes);

}  // namespace zelk::cli::cmds::init
