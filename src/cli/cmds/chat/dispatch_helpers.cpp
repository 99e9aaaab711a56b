#include "cli/cmds/chat/dispatch_helpers.h"

#include <algorithm>
#include <limits>

namespace zelk::cli::cmds::chat::dispatch {

namespace {

template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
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

}  // namespace zelk::cli::cmds::chat::dispatch
