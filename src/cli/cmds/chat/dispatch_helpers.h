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

// --- Output and line matching shared by the command groups ---------------------------------

// Colours of the command output: a green mark for success and state lines, yellow for
// failures, dim for hints and empty lists, cyan for command names.
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kDim = "\x1b[2m";
inline constexpr const char* kCyan = "\x1b[36m";
inline constexpr const char* kReset = "\x1b[0m";

// Writes the text to standard output at once (the chat may be capturing it).
void say(std::string_view text);
// "✗ {message}" with a yellow mark, and a line feed.
void say_failure(std::string_view message);
// "● {message}" with a green mark, and a line feed.
void say_done(std::string_view message);
// The words of a line, split on white space.
std::vector<std::string> words_of(std::string_view line);
// The text without white space at either end.
std::string trimmed(std::string_view s);
// The line is the word, or the word followed by a blank and more.
bool with_args(std::string_view line, std::string_view word);
// The line is the word followed by a blank and more.
bool with_rest(std::string_view line, std::string_view word);
// The text after the word, trimmed.
std::string rest_of(std::string_view line, std::string_view word);

}  // namespace zelk::cli::cmds::chat::dispatch
