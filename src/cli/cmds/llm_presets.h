#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// The table of LLM driver presets (model command-line tools a cap can wrap) and the PATH
// search for their programs. The table is empty in this program, so every lookup finds
// nothing and callers take their "no such preset" path. Tests give it rows through
// ZELK_TEST_LLM_PRESETS, the path of a JSON array of rows (members as below, camelCase:
// id, displayName, program, command, mode, output, shortDescription, description, envVars,
// installHint), read once and only when that variable is set.
namespace zelk::cli::cmds::llm_presets {

struct Preset {
  std::string id;
  std::string display_name;
  std::string program;  // looked up on PATH
  std::string command;
  std::string mode = "stdin-text";
  std::string output = "text-lines";
  std::string short_description;
  std::string description;
  std::vector<std::string> env_vars;
  std::string install_hint;
};
ZELK_CODEC(Preset);

std::optional<Preset> find_preset(std::string_view id);
std::vector<std::string> preset_ids();

// Where `program` is found through PATH: each ":"-separated entry in order (an empty one
// means the working directory, a `program` starting with "/" is taken as it is), the first
// regular file (links followed; execute permission not checked), as joined. None when PATH
// is unset or no entry has one.
std::optional<std::string> find_on_path(std::string_view program);

// Pins `bin` as the program of the profile `kind` in profiles.json (creating the profile).
Result<void> configured_profile_bin(std::string_view kind, const std::string& bin);

// The names among `names` that are unset or not valid UTF-8 in this process, in order.
std::vector<std::string> missing_env_vars(const std::vector<std::string>& names);

}  // namespace zelk::cli::cmds::llm_presets
