#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The table of LLM driver presets (model command-line tools a cap can wrap) and the PATH
// search for their programs. The table is empty in this program, so every lookup finds
// nothing and callers take their "no such preset" path.
namespace zelk::cli::cmds::llm_presets {

struct Preset {
  std::string id;
  std::string display_name;
  std::string program;  // looked up on PATH
  std::string command;
  std::string short_description;
  std::string description;
  std::vector<std::string> env_vars;
  std::string install_hint;
};

std::optional<Preset> find_preset(std::string_view id);
std::vector<std::string> preset_ids();

// The full path of an executable file called `program` in a directory of PATH; none when
// PATH is unset or no directory has one.
std::optional<std::string> find_on_path(std::string_view program);

// Pins `bin` as the program of the profile `kind` in profiles.json (creating the profile).
Result<void> configured_profile_bin(std::string_view kind, const std::string& bin);

// The names among `names` that are unset or not valid UTF-8 in this process, in order.
std::vector<std::string> missing_env_vars(const std::vector<std::string>& names);

}  // namespace zelk::cli::cmds::llm_presets
