#pragma once

#include <string>
#include <string_view>
#include <vector>

// Finding the installations of a model command-line tool on this machine.
namespace zelk::cli::cmds::llm_autodetect {

// Whether `path` is a file (not a directory) with an execute bit set for anyone.
bool is_executable_file(const std::string& path);

// The distinct paths of `name`, in search order: what `which` prints, then the usual
// install directories (Homebrew, /usr/local, MacPorts, ~/.local, ~/.cargo, snap, nvm
// versions), then extra places for codex, claude and ollama. Directory hits are resolved to
// their real paths.
std::vector<std::string> find_installations(std::string_view name);

// The install hint shown when a preset's program is found nowhere.
std::string install_hint(std::string_view id);

}  // namespace zelk::cli::cmds::llm_autodetect
