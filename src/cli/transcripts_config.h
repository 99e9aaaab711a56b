#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "protocol/transcript.h"

// The user's transcript mode, kept in <state dir>/transcripts.json and read on every use:
// auto (chat calls pull their session's transcript in the background, the default), manual
// or off.
namespace zelk::cli::transcripts_config {

using protocol::TranscriptMode;

// <state dir>/transcripts.json
std::filesystem::path config_path();

struct TranscriptsConfig {
  // The mode in the file; auto when the file is missing or unreadable, and auto with a
  // logged warning when it does not parse. Never fails.
  static TranscriptMode load();
  // Writes {"mode": "..."} through transcripts.tmp and a rename, creating the state
  // directory when missing.
  static Result<void> save(TranscriptMode mode);
};

// The mode a user typed: "auto", "manual", "off" (also "none", "disabled"), trimmed and
// compared without case; none for anything else.
std::optional<TranscriptMode> parse_mode(std::string_view text);

// "auto", "manual" or "off".
std::string_view mode_text(TranscriptMode mode);

}  // namespace zelk::cli::transcripts_config
