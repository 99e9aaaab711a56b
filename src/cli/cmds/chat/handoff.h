#pragma once

#include <string>
#include <string_view>

#include "cli/cmds/chat/chat.h"

// The chat's commands that show what a top-level command shows (quota, sandbox check, the
// audit of one task or session) or point to the top-level command that does the work
// (quota edits, rooms, workflows, roundtables).
namespace zelk::cli::cmds::chat::dispatch {

// "/quota", "/sandbox" and "/log": true when the line was one of them.
bool quota_sandbox_log_command(DispatchContext& ctx, std::string_view line);
// "/room", "/workflow" and "/roundtable" with words: true when the line was one of them.
bool handoff_hint_command(std::string_view line);

}  // namespace zelk::cli::cmds::chat::dispatch
