#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

// The per-user state directory and the fixed paths below it. Everything is computed from
// the environment at each call; nothing is created unless ensure_zelk_home is called.
namespace zelk::core {

// The state directory: $HOME/.zelk, else $USERPROFILE/.zelk, else ./.zelk. The variables
// are taken as they are (an empty HOME gives the relative path .zelk).
std::filesystem::path zelk_home();

// Creates the state directory with its parents and restricts it to its owner (mode 700).
// Fails with the operating system's error of the creation only.
Result<void> ensure_zelk_home();

// The object in <state dir>/config.json, or an empty object when the file is missing,
// unreadable or anything but one JSON object. Numbers keep the form they were written in;
// a repeated key keeps its last value. Never fails and never reports.
nlohmann::json read_config_json();

// <state dir>/agents/<name>/AGENTS.md; the name is appended as given.
std::filesystem::path agents_md_path(std::string_view name);
// <state dir>/transcripts
std::filesystem::path transcripts_dir();
// <state dir>/local-tap.json
std::filesystem::path local_tap_path();

// True when an id that came from outside (a session id, a tap name, an agent name) is one
// plain path component and may be joined to a fixed directory: not empty, not "." or "..",
// no "/" and no NUL byte. Callers refuse the id otherwise.
bool is_plain_name(std::string_view id);

}  // namespace zelk::core
