#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/chat/chat.h"

// The chat's slash-command dispatcher: every non-empty line goes here first; it carries
// out the commands, prints their output and tells the loop whether the line was chat text.
namespace zelk::cli::cmds::chat::dispatch {

enum class DispatchOutcome : std::uint8_t { Handled = 0, Quit = 1, NotCommand = 2 };

boost::asio::awaitable<DispatchOutcome> dispatch(DispatchContext ctx, std::string line);

// The refresh step after a command: re-read the daemon (probe), reload the contact targets,
// rebuild the cap rows, and ask for a redraw of the header (interactive mode only).
boost::asio::awaitable<void> refresh_step(DispatchContext& ctx, bool probe, bool contacts,
                                          bool rows, bool redraw);
// A failed request or a status outside 2xx as one line "✗ {what} failed: ..." (with the
// status, its reason and the body); true then.
bool say_request_failed(const Result<http::Response>& res, std::string_view what);

// The working directory, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();
// The session id of the first current candidate.
std::optional<std::string> current_session_id(const std::vector<Candidate>& current,
                                              const std::map<std::string, std::string>& sessions);
// The Markdown document of "/transcript export".
std::string transcript_markdown(const NetSnapshot& net, const std::vector<Candidate>& current,
                                const std::map<std::string, std::string>& sessions,
                                const std::vector<RoundEntry>& transcript);
// "/files" and "/workspace".
void files_command(DispatchContext& ctx, std::string_view line);
// The size label of the file mode ("{:.2} MB", "{:.2} KB", "{} B").
std::string size_label(std::uint64_t bytes);
// The starter .zelkignore.
extern const char* const kZelkIgnoreTemplate;

}  // namespace zelk::cli::cmds::chat::dispatch
