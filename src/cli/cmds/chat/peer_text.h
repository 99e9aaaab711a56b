#pragma once

#include <string>
#include <string_view>

#include "agent/text_util.h"
#include "cli/terminal_text.h"

// Text from peers (answers, notices, descriptions, error bodies, diffs) on its way to the
// chat's screen or output history goes through the program's one neutraliser.
namespace zelk::cli::cmds::chat {

using ::zelk::cli::terminal_text::strip_controls;

// The text with every invalid UTF-8 byte replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view text) {
  return ::zelk::agent::utf8_lossy(text);
}

}  // namespace zelk::cli::cmds::chat
