#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/client.h"

// Small pieces shared by the files of the interactive front (not for other modules).
namespace zelk::cli::cmds::entry::detail {

// Writes to standard output (or error) and flushes.
void say(std::string_view text);
void say_err(std::string_view text);

// "404 Not Found"
std::string status_text(int status);

bool is_2xx(int status);

// Sends JSON `body` with `method` to `url`, with the admin token header when one exists;
// `timeout_ms` none for no limit.
Result<http::Response> send_json(const std::string& method, const std::string& url,
                                 const std::string& body, std::optional<int> timeout_ms,
                                 bool admin);

// Runs this program itself with `args`, inheriting the terminal, and waits. The exit code
// (-1 after a signal), or the error of starting it.
Result<int> run_self(const std::vector<std::string>& args);

// Reads one line of standard input (without its line break); an error at end of input.
Result<std::string> read_stdin_line();

std::string trim(std::string_view s);

// A decimal with an optional leading "+", as an unsigned 32-bit value.
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace zelk::cli::cmds::entry::detail
