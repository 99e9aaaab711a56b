#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/datetime.h"
#include "http/message.h"
#include "http/server.h"
#include "protocol/transcript.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The server-side session routes of the local API: the live sessions, ending one with its
// running children, its workspace files, the stale-children sweep, and carrying a
// conversation out (export) and back in (restore) as a hash-chained transcript.
namespace zelk::cli::api::sessions {

// The answer of GET /sessions/{id}/export, also what the transcript pull reads.
struct ExportResponse {
  protocol::TranscriptManifest manifest;
  std::optional<std::string> note;
  std::vector<protocol::TranscriptTurn> turns;
};
ZELK_CODEC(ExportResponse);

// The body of POST /sessions/restore.
struct RestoreReq {
  protocol::TranscriptManifest manifest;
  std::vector<protocol::TranscriptTurn> turns;
};
ZELK_CODEC(RestoreReq);

// Which outside coding agent a cap drives, judged by its id: Claude Code ("claude",
// "claude-*", "*-claude", any letter case), the Codex CLI ("codex", "codex-*", "*-codex"), or
// none. `no_portability` (a bridged cap whose session strategy is stateless) forces none.
enum class SessionProvider : std::uint8_t { none, claude, codex };
SessionProvider provider_for_cap(std::string_view cap_id, bool no_portability);

// Where Claude Code keeps the log of a session run in `cwd`:
// $HOME/.claude/projects/<cwd with every "/" as "-">/<session id>.jsonl.
std::filesystem::path claude_projects_dir(const std::filesystem::path& cwd,
                                          std::string_view session_id);

// The chain hash of a turn: lower-case hex SHA-256 of "<prev>|<provider>|<line>" ("<prev>|"
// left out for the first turn), with the line trimmed of surrounding white space.
std::string chain_hash(const std::optional<std::string>& prev, std::string_view provider_id,
                       std::string_view line);

// The turns of a Claude Code session log: one per line whose JSON object has `type` "user",
// "assistant" or "system", chained from the first; other lines are skipped. `now` stands in
// for a missing or unreadable `timestamp`.
std::vector<protocol::TranscriptTurn> turns_from_session_log(std::string_view text,
                                                             std::string_view provider_id,
                                                             DateTime now);

// The index of the first turn whose prevHash does not link to the turn before it (the first
// turn must have none); none for an intact chain.
std::optional<std::size_t> first_broken_link(const std::vector<protocol::TranscriptTurn>& turns);

// The last `max_lines` lines of a log text ("\r\n" read as "\n"), joined with "\n".
std::string log_tail(std::string_view text, std::size_t max_lines);

// The handlers (each takes a copy of the API state).
boost::asio::awaitable<http::Response> list_sessions(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> kill_session(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> session_files(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> cleanup_zombies(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> export_session(state::AppState state, http::Request req);
boost::asio::awaitable<http::Response> restore_session(state::AppState state, http::Request req);

// The handler of one of the routes above ("GET", "/sessions/{id}/files"), or an empty one.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::sessions
