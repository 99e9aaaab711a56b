#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Text that came from peers (replies, descriptions, transcript turns, room posts, ids), made
// harmless before it reaches a terminal: a peer must not be able to move the cursor, rewrite
// earlier lines, change colours, retitle the window or send the terminal any other command.
// The one neutraliser of the program; every command that shows peer text uses it.
namespace zelk::cli::terminal_text {

// The text without control characters: C0 controls (ESC and carriage return among them)
// except line feed and tab, DEL and the C1 controls U+0080..U+009F are removed. Bytes that
// are not UTF-8 become U+FFFD (a lone byte 0x9B would be a CSI to an 8-bit terminal);
// everything else stays as it is.
std::string strip_controls(std::string_view text);

// Whether the stream is a terminal.
bool is_terminal(std::FILE* stream);

// The text as it should be written to `stream`: `strip_controls(text)` when the stream is a
// terminal, unchanged otherwise (a pipe or file gets the peer's bytes as they are).
std::string for_stream(std::FILE* stream, std::string_view text);

}  // namespace zelk::cli::terminal_text
