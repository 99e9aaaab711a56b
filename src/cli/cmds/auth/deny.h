#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/auth_args.h"
#include "core/result.h"

// `zelk auth deny`: withdraws every grant of one actor and records the actor in the deny
// list (~/.zelk/consent-deny-list.json), which the daemon consults before minting a grant.
namespace zelk::cli::cmds::auth {

Result<void> deny(const zelk::cmds::AuthDenyArgs& args);

namespace deny_list {

struct DenyMarker {
  std::string actor_id;
  std::string actor_label;
  std::string denied_at;  // RFC 3339, UTC written +00:00
};

std::filesystem::path deny_list_path();
// Every marker, in file order; a missing file is an empty list.
Result<std::vector<DenyMarker>> load_deny_list();
// The first marker whose actor id equals the key, or whose label equals it ignoring ASCII
// case.
Result<std::optional<DenyMarker>> find_marker(std::string_view key);
// Stores (or refreshes) the actor with the current time and rewrites the file.
Result<void> add_marker(std::string_view actor_id, std::string_view label);

std::string denied_message(std::string_view label, std::string_view actor_id);
std::string already_denied_message(const DenyMarker& marker);

}  // namespace deny_list

}  // namespace zelk::cli::cmds::auth
