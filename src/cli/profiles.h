#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"

// Driver profiles: profiles.json in the state directory pins, per profile name (a driver
// kind or a cap id), the executable to run and extra environment variables, whatever the
// shell's PATH says. The file has mode 600 (profiles can hold keys); every change holds its
// lock and replaces it atomically. `update` refuses a file that does not parse (it is left
// as it is); `save` copies such a file aside (profiles.json.bak) before writing over it.
namespace zelk::cli::profiles {

struct Profile {
  std::string bin;                         // the executable; empty pins nothing
  std::map<std::string, std::string> env;  // written only when it holds variables

  friend bool operator==(const Profile&, const Profile&) = default;
};
ZELK_CODEC(Profile);

using Profiles = std::map<std::string, Profile>;

// <state dir>/profiles.json (the state directory of identity::zelk_dir).
std::filesystem::path path();

// Every profile; an empty map when the file is missing, unreadable or malformed in any part.
// Never prints.
Profiles load();

// Replaces the file with `profiles`: two-space indented, profiles and variables in name
// order, "{}" when empty.
Result<void> save(const Profiles& profiles);

// Loads, changes and saves under the file's lock (the read-modify-write of the profile
// commands). `change` returns false to leave the file as it is. A file that cannot be read
// or does not parse fails with "parse <path>: ..." and is not written.
Result<void> update(const std::function<bool(Profiles&)>& change);

// The command with its program word replaced by the `bin` of the profile called exactly
// `name`: the words rejoined with single blanks, or `bin` alone for a blank command. The
// command unchanged when there is no such profile or its bin is empty.
std::string lookup(std::string_view command, std::string_view name);

}  // namespace zelk::cli::profiles
