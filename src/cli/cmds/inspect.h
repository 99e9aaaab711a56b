#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelk::cmds {
struct InspectTags;
}

// `inspect tags`: the routing tags the daemon derived for one of its caps from the cap's
// AGENTS.md, a warning when that file changed after the tags were extracted, the file itself
// and the "Accepts (auto)" section the cap's descriptor implies. `--refresh` asks the daemon
// to derive the tags again first; `--clear` only asks it to drop them.
namespace zelk::cli::cmds::inspect {

// The daemon's base address: ZELK_DAEMON_URL as it is, else http://127.0.0.1:7878.
std::string daemon_base();

// Whether the tags reply (free JSON) shows tags extracted from another AGENTS.md than the
// one whose lower-case hexadecimal SHA-256 is `current_sha256`: its tags.sourceSha256 is a
// text that is not blank and differs from it, byte for byte.
bool tags_are_stale(std::string_view tags_reply, std::string_view current_sha256);

// Runs the command against `base`; everything is printed on standard output. The admin token
// (for the POST and DELETE only) goes to loopback and https addresses alone.
Result<void> run(const zelk::cmds::InspectTags& args, const std::string& base);

}  // namespace zelk::cli::cmds::inspect
