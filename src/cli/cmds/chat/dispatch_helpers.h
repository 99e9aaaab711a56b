#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/call_args.h"
#include "cli/cmds/chat/mascot.h"
#include "cli/cmds/chat/types.h"

// Small pieces the chat's slash-command dispatcher uses while it carries out a command:
// task requests from an optional id word, optional numbers, edits of the chat's lists of
// targets, per-target sessions and pending attachments, and its mascot.
namespace zelk::cli::cmds::chat::dispatch {

// One per-target session: two texts and a turn count.
struct TargetSession {
  std::string target;
  std::string session_id;
  std::uint32_t turns = 0;
};

// A file queued with /attach for the next call.
struct PendingAttachment {
  std::string path;
  std::string name;
};

// The chat's animated companion (the header's mascot).
using Mascot = chat::Mascot;

std::optional<::zelk::cmds::TaskCommand> task_watch_arg(const std::optional<std::string>& id);
std::optional<::zelk::cmds::TaskCommand> task_wait_arg(const std::optional<std::string>& id);
std::optional<::zelk::cmds::TaskCommand> task_cancel_arg(const std::optional<std::string>& id);
std::optional<::zelk::cmds::TaskCommand> task_logs_arg(const std::optional<std::string>& id);

// An optional "+" and decimal digits that fit the type; anything else is none.
std::optional<std::uint64_t> parse_timeout_secs(const std::optional<std::string>& text);
std::optional<std::uint32_t> parse_turn_seq(const std::optional<std::string>& text);

void clear_target_sessions(std::vector<TargetSession>& sessions);
void clear_pending_attachments(std::vector<PendingAttachment>& pending);
// Removes and returns the entry at a zero-based position (the caller checks the range).
Candidate remove_pending_at(std::vector<Candidate>& list, std::size_t position);
// Removes every target whose address contains `text` (case-sensitive; "" removes all).
void kick_targets_named(std::vector<Candidate>& targets, std::string_view text);
// Removes every target whose cap equals `cap_id`.
void remove_target_named(std::vector<Candidate>& targets, std::string_view cap_id);

std::shared_ptr<Mascot> make_jelly_pet(std::string_view name);

}  // namespace zelk::cli::cmds::chat::dispatch
