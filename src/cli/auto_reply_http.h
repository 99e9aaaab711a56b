#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"

// The MCP server mode's auto-reply loop: inbox requests that the host model leaves waiting
// past a grace period are answered by a model command-line tool (claude, codex or ollama)
// and the answer is posted back to the daemon.
//
// The request's text reaches the tool as data only (after "--", or on standard input for
// ollama), never where it could be read as an option; each tool runs in an empty temporary
// directory of its own, is killed (with its process group) when it outlives the time-out,
// and a request whose handler failed three times is not taken over again.
namespace zelk::cli::auto_reply_http {

// One waiting request of GET /inbox/list.
struct InboxItem {
  std::string id;
  std::string message;
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch, daemon's clock
};
ZELK_CODEC(InboxItem);

struct InboxListResp {
  std::vector<InboxItem> requests;
};
ZELK_CODEC(InboxListResp);

// The requests of a reply body; a body that does not decode counts as none.
std::vector<InboxItem> read_inbox_reply(std::string_view body);

struct AutoReplyConfig {
  std::string daemon_url;  // trailing "/" removed before a route is appended
  std::string llm;         // "claude", "codex", "auto" or "ollama:<model>"
  std::optional<std::string> soul;
  std::chrono::seconds grace{10};
  std::chrono::seconds interval{5};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
};

// How many failed handlers a request gets before the loop leaves it to the host.
inline constexpr int kMaxAttempts = 3;

// The program and its arguments for a tool setting; none for an unknown setting. `prompt_file`
// is the system prompt file, when there is one.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
  bool message_on_stdin = false;
};
std::optional<ToolCommand> tool_command(std::string_view llm, const std::string& message,
                                        const std::optional<std::string>& prompt_file);

// The error of an unknown tool setting.
std::string unknown_llm_error(std::string_view llm);

// Runs one tool on one message in a fresh empty directory: its trimmed standard output, or
// the failure text ("spawn ...", "timeout after <ms>ms", "<program> exited Some(1): ...").
boost::asio::awaitable<Result<std::string>> run_tool(ToolCommand command, std::string message,
                                                     std::chrono::milliseconds timeout);

// Starts the loop as a task of its own on `ex`; it runs until the process ends.
void spawn(boost::asio::any_io_executor ex, AutoReplyConfig config);

}  // namespace zelk::cli::auto_reply_http
