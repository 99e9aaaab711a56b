#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cmds/auth_args.h"
#include "core/result.h"

// `zelk auth list` and the grant listing that revoke and deny start from.
namespace zelk::cli::cmds::auth {

// One active consent grant as GET /consent/list reports it.
struct GrantRow {
  std::string actor_id;
  std::string actor_name;
  std::string cap_id;
  std::optional<std::string> expires_at;  // none: never expires
  std::string granted_at;
  std::string grant_id;
};

// The grants of a reply body: a JSON array of objects (or of positional arrays).
Result<std::vector<GrantRow>> parse_grants(std::string_view body);

// The three sample grants of `--mock`.
std::vector<GrantRow> mock_grants();

// Sorts stably: granted-at newest first, or nearest expiry first (none last).
void sort_grants(std::vector<GrantRow>& rows, zelk::cmds::GrantSort sort);

// The table or the JSON array, as printed.
std::string render_grants_json(const std::vector<GrantRow>& rows);
std::string render_grants_table(const std::vector<GrantRow>& rows);

// GET {base}/consent/list for revoke and deny (their error texts).
Result<std::vector<GrantRow>> fetch_grants_for_change(const std::string& base);

Result<void> list(const zelk::cmds::AuthListArgs& args);

// "401 Unauthorized" and the like; "<n>" alone for an unknown status.
std::string status_with_reason(int status);

}  // namespace zelk::cli::cmds::auth
