#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

// Copying chat output: the plain text of a line, the word under a double click, and the
// system clipboard (a clipboard program when one works, else the terminal's OSC 52 escape,
// wrapped for tmux when the chat runs inside it).
namespace zelk::cli::cmds::selection {

// The text without escape sequences (ESC up to and including the next ASCII letter).
std::string strip_ansi(std::string_view text);

// The display columns [start, end) of the word at column `col` of a plain line: an empty
// range at `col` on white space, at the line's width past its end.
std::pair<std::size_t, std::size_t> word_at(std::size_t col, std::string_view plain);

// Tries wl-copy, xclip and xsel in turn, then writes the OSC 52 escape (at most 6144 bytes
// of text) to standard output. Only a failure of that last write is an error.
Result<void> copy_to_clipboard(std::string_view text);

// The OSC 52 escape for a text (cut to 6144 bytes on a character boundary), wrapped for
// tmux when `tmux` is set.
std::string osc52_sequence(std::string_view text, bool tmux);

}  // namespace zelk::cli::cmds::selection
