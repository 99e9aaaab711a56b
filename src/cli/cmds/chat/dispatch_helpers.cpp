/*
 * Turns the optional words of a slash command into task requests and numbers, edits the chat's
 * lists in place, and matches and prints lines. Missing or unusable input comes back as an empty
 * optional, so the caller decides what to report. Nothing is kept between calls: lists are passed
 * in and changed directly, and printed text is flushed to stdout at once.
 */
#include "cli/cmds/chat/dispatch_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <sstream>

namespace zelk::cli::cmds::chat::dispatch {

namespace {

// Reads the text digit by digit and gives none at the first character that is not a decimal digit,
// so "12s", "-1" and inner blanks are refused.
template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with("+")) s.remove_prefix(1);
  // Catches an empty text as well as a lone plus sign.
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Checks for overflow before multiplying. For 32 bits and digit 6 the bound is (4294967295 -
    // 6) / 10 = 429496728, so 4294967296 is refused; digit 5 gives 429496729 and 4294967295 still
    // fits.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::optional<::zelk::cmds::TaskCommand> task_watch_arg(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return ::zelk::cmds::TaskCommand(::zelk::cmds::TaskWatch{*id});
}
std::optional<::zelk::cmds::TaskCommand> task_wait_arg(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return ::zelk::cmds::TaskCommand(::zelk::cmds::TaskWait{*id, std::nullopt});
}
std::optional<::zelk::cmds::TaskCommand> task_cancel_arg(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return ::zelk::cmds::TaskCommand(::zelk::cmds::TaskCancel{*id});
}
std::optional<::zelk::cmds::TaskCommand> task_logs_arg(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return ::zelk::cmds::TaskCommand(::zelk::cmds::TaskLogs{*id});
}

std::optional<std::uint64_t> parse_timeout_secs(const std::optional<std::string>& text) {
  return parse_unsigned<std::uint64_t>(text);
}
std::optional<std::uint32_t> parse_turn_seq(const std::optional<std::string>& text) {
  return parse_unsigned<std::uint32_t>(text);
}

void clear_target_sessions(std::vector<TargetSession>& sessions) {
  sessions.clear();
}
void clear_pending_attachments(std::vector<PendingAttachment>& pending) {
  pending.clear();
}

Candidate remove_pending_at(std::vector<Candidate>& list, std::size_t position) {
  // The entry is moved out before the erase shifts later entries over its slot; at() throws on a
  // position out of range before the list changes.
  Candidate removed = std::move(list.at(position));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

void kick_targets_named(std::vector<Candidate>& targets, std::string_view text) {
  std::erase_if(targets,
                [&](const Candidate& t) { return t.addr.find(text) != std::string::npos; });
}

void remove_target_named(std::vector<Candidate>& targets, std::string_view cap_id) {
  std::erase_if(targets, [&](const Candidate& t) { return t.cap == cap_id; });
}

std::shared_ptr<Mascot> make_jelly_pet(std::string_view) {
  return make_jelly();
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void say_failure(std::string_view message) {
  say(std::string(kYellow) + "✗" + kReset + " " + std::string(message) + "\n");
}
void say_done(std::string_view message) {
  say(std::string(kGreen) + "●" + kReset + " " + std::string(message) + "\n");
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool with_args(std::string_view line, std::string_view word) {
  return line == word || with_rest(line, word);
}
// The blank must directly follow the word, so "/caps x" does not match "/cap". The size test comes
// first to keep the index in range.
bool with_rest(std::string_view line, std::string_view word) {
  return line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ';
}
std::string rest_of(std::string_view line, std::string_view word) {
  // The clamp keeps substr from throwing when the line is shorter than the word; the result is
  // then empty.
  return trimmed(line.substr(std::min(word.size(), line.size())));
}

}  // namespace zelk::cli::cmds::chat::dispatch
