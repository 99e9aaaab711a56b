#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cmds/slash_commands.h"
#include "cli/line_editor/line_editor.h"

// What the line REPL's editor is told about slash commands: completion of command names,
// the inline hint after the cursor and its colour, all from the slash-command table.
namespace zelk::cli::cmds::chat_helper {

struct ChatHelper {
  slash_commands::SlashMode mode = slash_commands::SlashMode::Repl;

  line_editor::Completion complete(std::string_view line, std::size_t cursor) const;
  std::optional<std::string> hint(std::string_view line, std::size_t cursor) const;
  static std::string highlight_hint(std::string_view hint);

  // The three answers bound for the line editor.
  line_editor::Helper editor_helper() const;
};

}  // namespace zelk::cli::cmds::chat_helper
