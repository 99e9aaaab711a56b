#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cmds/auth_args.h"
#include "core/result.h"

// `zelk auth approve`: the owner's terminal front end to the daemon's approval queue, a
// counting-down prompt per pending request, or one direct decision with --decision and --id.
namespace zelk::cli::cmds::auth::approve {

Result<void> run(const zelk::cmds::AuthApproveArgs& args);

enum class PostOutcome { decided, not_found };

// POST {base}/approvals/{id}/decide.
Result<PostOutcome> post_decision(std::string_view base, std::string_view id,
                                  zelk::cmds::ApprovalDecision decision,
                                  const std::optional<std::string>& secret);

// The text cut to 32 terminal columns ("..." after at most 29 columns when wider).
std::string truncate_display(std::string_view text);

// The display width of a text in terminal columns.
std::size_t display_width(std::string_view text);

}  // namespace zelk::cli::cmds::auth::approve
