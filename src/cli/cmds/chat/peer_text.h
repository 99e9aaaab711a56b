#pragma once

#include <string>
#include <string_view>

// Text from peers (answers, notices, descriptions, error bodies, diffs) on its way to the
// chat's screen or output history.
namespace zelk::cli::cmds::chat {

// shared neutraliser: replace at merge
// The text without C0 control characters (ESC included; line feed and tab stay) and
// without C1 control characters (U+0080..U+009F, and lone bytes 0x80..0x9F).
std::string strip_controls(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace zelk::cli::cmds::chat
