#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/chat/types.h"
#include "cli/cmds/chat/workspace.h"
#include "cli/cmds/chat/workspace_patch.h"
#include "cli/cmds/live_input.h"
#include "cli/line_editor/terminal.h"
#include "core/result.h"
#include "protocol/chat_call.h"

namespace zelk::http {
class Client;
}

// Calling caps from the chat: the streamed call with its spinner and notices, the plain
// call with its time-out as fallback and for the multi-target modes, and what the chat
// shows of their outcome.
namespace zelk::cli::cmds::chat::call {

using protocol::CallResp;
using protocol::ChatCallBody;

// One of the spinner's words: present tense while working, past tense in the completion
// line. Held in place rather than as pointers, so the table needs no relocation at start.
struct SpinnerVerb {
  char present[20];
  char past[20];
};
extern const std::array<SpinnerVerb, 148> SPINNER_VERBS;

// An index below 148; with `avoid_repeat` never `previous`.
std::size_t random_verb_index(bool avoid_repeat, std::size_t previous);

// A chunk's text as the chat shows it.
struct AnswerText {
  std::string text;
};
struct NoticeLine {
  std::string line;
};
struct Nothing {};
using FrameNotice = std::variant<AnswerText, NoticeLine, Nothing>;
FrameNotice decode_stream_text(std::string_view text);

// What the screen side of a call needs (absent in script mode; the full-screen editor
// fills it).
struct CallView {
  std::string prompt;
  std::function<std::vector<std::string>()> redraw_header;
  std::uint32_t header_rows = 0;
  // The editor whose input area shows the steering line while the answer streams.
  live_input::LiveInput* editor = nullptr;
  // Lines that stay in the output history (notices, workspace lines).
  std::function<void(std::string_view)> keep;
};

// The steering line typed while an answer streams.
struct SteerState {
  std::string text;
  std::size_t cursor = 0;  // byte offset on a character boundary
  std::optional<std::string> queued_line;
  bool closed = false;  // set by Enter; later keys are ignored
};
// Applies one key to the steering line; whether the text or the cursor changed.
bool apply_steer_key(SteerState& steer, const line_editor::KeyEvent& key);

// The settings every call of one chat shares.
struct CallSettings {
  std::string api;
  std::vector<std::string> reverse_tools;
  std::string reverse_tool_policy = "ask";
  std::vector<std::string> auto_approve_prefixes;
  bool trust_host_fs = false;
  std::uint64_t timeout_secs = 120;
  PatchConfirm confirm;  // asked before a verified patch changes the workspace
};

// The trusted workspace: its root and its latest snapshot.
struct WorkspaceFiles {
  std::filesystem::path root;
  WorkspaceSnapshot snapshot;
};

struct StreamResult {
  CallResp reply;
  std::string answer;
  std::string verb_done;
  std::optional<std::string> queued_line;
};

struct CallOutcome {
  std::optional<std::string> queued_line;
  std::optional<std::string> answer;
  std::optional<std::string> footer;
  std::optional<std::string> error;
};

// POST {url} with the body; the time limit covers the wait for the answer.
boost::asio::awaitable<Result<CallResp>> post_call(const http::Client& client, std::string url,
                                                   ChatCallBody body, std::uint64_t timeout_secs);
// Why a streamed call failed, and whether a plain call may still be tried: only while the
// cap cannot have started on this request (no answer head, or the daemon reported a failure
// before any answer text), so that a cap never runs twice for one line.
struct StreamFailure {
  std::string message;
  bool may_retry = false;
  std::optional<std::string> queued_line;
};

// POST {url} (…/call?stream=1) and show the answer as it streams.
boost::asio::awaitable<std::variant<StreamResult, StreamFailure>> stream_call(
    const CallView* view, const http::Client& client, std::string url, ChatCallBody body,
    std::uint64_t timeout_secs);
// One line to the first current candidate (Sticky and Route): streamed, with a plain call
// as fallback when no answer began. Never fails; failures are printed and in `error`.
boost::asio::awaitable<CallOutcome> call_candidate(std::string line, Candidate candidate,
                                                   const http::Client& client,
                                                   std::map<std::string, std::string>& sessions,
                                                   std::optional<WorkspaceFiles>& workspace,
                                                   const CallSettings& settings,
                                                   std::vector<protocol::Attachment> attachments,
                                                   const CallView* view);

struct TargetCallResult {
  Candidate target;
  Result<CallResp> reply;
  float elapsed_secs = 0;
  std::string label;
};

// One line to one target as a plain call (a roundtable member's turn).
boost::asio::awaitable<TargetCallResult> send_to_target(Candidate target, std::string line,
                                                        std::optional<std::string> session_id,
                                                        CallSettings settings, std::string label,
                                                        std::optional<WorkspaceSnapshot> snapshot,
                                                        std::optional<std::filesystem::path> root,
                                                        http::Client client);

// The word after the first `flag` among the words.
std::optional<std::string> flag_value(const std::vector<std::string>& words, std::string_view flag);

// "{} B", "{:.1} KB", "{:.1} MB".
std::string size_text(std::uint64_t bytes);
// The body limit from ZELK_CHAT_CALL_MAX_BODY_BYTES (8 MiB when unset, invalid or 0).
std::uint64_t max_body_bytes();
// "0.5s" below one second, else whole seconds rounded half away from zero.
std::string elapsed_text(float secs);
// A new random session id (UUID version 4, lower case).
std::string new_session_id();
// The result's answer text: result_text, else a non-empty summary, else the pretty JSON.
std::string answer_of(const CallResp& reply);
// Writes to standard output at once (one write, then a flush).
void out(std::string_view text);
void err(std::string_view text);

}  // namespace zelk::cli::cmds::chat::call
