#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Text that came from peers (replies, transcript turns, posts) on its way to a terminal: a
// peer must not be able to move the cursor, rewrite earlier lines or send terminal commands.
namespace zelk::cli::cmds::terminal_text {

// Every control character but line feed and tab made visible: C0 characters and DEL in
// caret form ("^[" for ESC, "^M" for a carriage return, "^?" for DEL), the C1 characters
// U+0080..U+009F as "\u{9b}". Everything else stays as it is.
std::string neutralise(std::string_view text);

// `neutralise(text)` when `stream` is a terminal, else the text unchanged (files and pipes
// get the bytes as the peer sent them).
std::string for_stream(std::FILE* stream, std::string_view text);

}  // namespace zelk::cli::cmds::terminal_text
