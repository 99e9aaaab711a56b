#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Text that came from peers, made safe to show on a terminal: control characters cannot move
// the cursor, change colours or retitle the window.
namespace zelk::cli::terminal_text {

// Replaces C0 controls (except line feed and tab), DEL and C1 controls with U+FFFD; a carriage
// return directly before a line feed stays. Invalid UTF-8 passes unchanged.
std::string neutralise_controls(std::string_view text);

// Whether the stream is a terminal.
bool is_terminal(std::FILE* stream);

// The text as it should be written to `stream`: neutralised when the stream is a terminal,
// unchanged otherwise (a pipe or file gets the peer's bytes as they are).
std::string for_stream(std::FILE* stream, std::string_view text);

}  // namespace zelk::cli::terminal_text
