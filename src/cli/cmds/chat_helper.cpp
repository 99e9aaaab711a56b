/*
 * Answers the line editor's questions about slash commands: which completions to offer, which text
 * to show after the cursor and in what colour. Command names are filtered by mode, and a line
 * without a leading "/" gets no answer.
 */
#include "cli/cmds/chat_helper.h"

namespace zelk::cli::cmds::chat_helper {

using slash_commands::passes_mode;
using slash_commands::SLASH_COMMANDS;

line_editor::Completion ChatHelper::complete(std::string_view line, std::size_t cursor) const {
  line_editor::Completion none;
  if (cursor == 0 || cursor > line.size()) return none;
  std::string_view prefix = line.substr(0, cursor);
  if (prefix.front() != '/') return none;
  // After a blank: the argument words the command takes there.
  if (prefix.find(' ') != std::string_view::npos) {
    auto args = slash_commands::argument_candidates(line, cursor);
    if (!args) return none;
    // Tells the editor where the word being completed begins; the candidates replace the text from
    // there.
    none.start = args->start;
    for (auto& w : args->words) none.candidates.push_back({w, w});
    return none;
  }
  for (const auto& c : slash_commands::command_candidates(prefix, mode)) {
    std::string display(c.name);
    // "/cap" gets ten blanks and then the separating one, so descriptions line up. The padding is
    // for display; the bare name is what gets inserted.
    if (display.size() < 14) display.append(14 - display.size(), ' ');
    display += " ";
    display += c.description;
    none.candidates.push_back({std::move(display), std::string(c.name)});
  }
  return none;
}

// Two passes, so a full name wins over a longer one that starts with it. An exact match gives its
// usage, or no hint if that is empty; otherwise the rest of the first longer name is shown, such
// as "lish" for "/pub" when that name is "/publish".
std::optional<std::string> ChatHelper::hint(std::string_view line, std::size_t cursor) const {
  if (cursor != line.size() || line.empty() || line.front() != '/') return std::nullopt;
  for (const auto& entry : SLASH_COMMANDS) {
    if (!passes_mode(entry.mode, mode)) continue;
    for (std::string_view name : entry.names)
      if (name == line) {
        if (entry.usage.empty()) return std::nullopt;
        return std::string(entry.usage);
      }
  }
  for (const auto& entry : SLASH_COMMANDS) {
    if (!passes_mode(entry.mode, mode)) continue;
    for (std::string_view name : entry.names)
      if (name.size() > line.size() && name.starts_with(line))
        return std::string(name.substr(line.size()));
  }
  return std::nullopt;
}

std::string ChatHelper::highlight_hint(std::string_view hint) {
  return "\x1b[90m" + std::string(hint) + "\x1b[0m";
}

line_editor::Helper ChatHelper::editor_helper() const {
  // Copied into the lambdas, so the Helper may outlive this object; a later change of mode does
  // not reach it.
  ChatHelper self = *this;
  return line_editor::Helper{
      [self](std::string_view l, std::size_t c) { return self.complete(l, c); },
      [self](std::string_view l, std::size_t c) { return self.hint(l, c); },
      [](std::string_view h) { return ChatHelper::highlight_hint(h); }};
}

}  // namespace zelk::cli::cmds::chat_helper
