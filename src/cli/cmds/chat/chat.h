#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/chat/background.h"
#include "cli/cmds/chat/call.h"
#include "cli/cmds/chat/dispatch_helpers.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/chat/types.h"
#include "cli/cmds/live_input.h"
#include "core/result.h"
#include "http/client.h"
#include "ingress/adapters/cli.h"
#include "protocol/attachment.h"

namespace zelk::cmds {
struct Chat;
}

// The chat: its start options, its session state, start-up and the main loop that hands
// every line to the slash-command dispatcher first and sends chat text to the caps as the
// mode says (one streamed call, or a fan-out in the broadcast and roundtable modes).
namespace zelk::cli::cmds::chat {

using call::WorkspaceFiles;

struct ChatOptions {
  std::string api = "http://127.0.0.1:7878";
  std::vector<std::string> reverse_tools;
  std::string reverse_tool_policy = "ask";
  std::vector<std::string> auto_approve_prefixes;
  std::string embed = "http://127.0.0.1:7878";
  std::optional<std::string> query;
  std::optional<std::string> peer;
  std::optional<std::string> peer_id;
  std::optional<std::string> cap;
  std::optional<std::string> files;
  std::optional<std::string> script;
  std::uint64_t k = 3;
  bool trust_host_fs = false;
  ChatMode mode = ChatMode::sticky;
};

// Where the loop's lines come from and where the output history goes: the script path
// reads lines of a file and prints; the full-screen editor supplies its own.
struct ChatIo {
  // The next line for the prompt (and whether a continuation is being read); none ends the
  // chat.
  std::function<boost::asio::awaitable<std::optional<std::string>>(const std::string& prompt,
                                                                   bool continuing)>
      read_line;
  // Captured command output and call outcomes for the output history (may be empty).
  std::function<void(const std::string&)> append_output;
  std::function<void(const call::CallOutcome&)> show_outcome;
  std::function<void()> clear_output;
  std::function<void()> save_history;
  std::function<void()> repaint_header;
  // Points standard output and error at the output history while a command runs.
  bool capture_commands = false;
  // A line typed during the last answer, about to be sent: shown as the user's message.
  std::function<void(const std::string&)> show_queued;
  // The screen side of a streamed call (none in script mode).
  std::function<std::optional<call::CallView>()> call_view;

  // Chat commands: runs a program that takes the terminal (an editor, a prompt) with the
  // screen released (raw mode off, scroll region and mouse reporting reset) and redraws
  // afterwards. Empty: the program runs as it is (script mode). The command's output capture
  // is paused by the caller.
  std::function<void(const std::function<void()>& program)> with_terminal;
};

struct ChatState {
  http::Client client;
  std::map<std::string, std::string> sessions;
  std::vector<RoundEntry> transcript;
  std::vector<Candidate> current;
  std::uint64_t k = 3;
  std::uint64_t timeout_secs = 120;
  std::uint64_t rounds = 1;
  std::optional<std::string> route_query;
  NetSnapshot net;
  std::optional<WorkspaceFiles> workspace;
  std::shared_ptr<ingress::adapters::cli::CliAdapter> adapter;
  std::unique_ptr<ingress::IngressStream> ingress;
  std::vector<ChatTarget> targets;
  std::vector<CapRow> roster;
  std::vector<Candidate> found;
  std::vector<protocol::Attachment> attachments;
  std::shared_ptr<dispatch::Mascot> mascot;
  std::uint32_t header_rows = 0;
  std::optional<std::vector<std::string>> script;
  std::size_t script_index = 0;
  std::filesystem::path history_path;
  std::optional<std::string> queued_line;
  std::string prompt;
  std::string line_buf;
  bool script_mode = false;
  bool trust_host_fs = false;
  ChatMode mode = ChatMode::sticky;
  bool header_dirty = false;
  // Publishers that /publish tool started and that serve until the chat ends.
  std::shared_ptr<background::BackgroundWork> background =
      std::make_shared<background::BackgroundWork>();
  // --- the full screen (chatui): the input editor and its screen mode; none in script mode.
  std::optional<live_input::LiveInput> input;
  live_input::LiveScreen screen;
};

// What the dispatcher may read and change for one line.
struct DispatchContext {
  ChatState& state;
  const ChatOptions& options;
  ChatIo& io;
};

// The files status text of the header.
std::string files_status(const ChatState& state);
// A copy of what the header shows.
render::HeaderData header_data(const ChatState& state);
// Whether ZELK_CHAT_DISABLE_MOUSE turns mouse reporting off.
bool mouse_disabled();

// `zelk chat`: start-up, then the main loop until the user leaves.
boost::asio::awaitable<Result<void>> run(ChatOptions options);
// The main loop over a started state.
boost::asio::awaitable<void> main_loop(ChatState& state, const ChatOptions& options, ChatIo& io);
// The prompt of a mode and the current caps.
std::string build_prompt(ChatMode mode, const std::vector<Candidate>& current);
// The call settings of the options and the state.
call::CallSettings call_settings(const ChatState& state, const ChatOptions& options);

// One line to every current candidate in parallel; answers in candidate order.
boost::asio::awaitable<void> broadcast_send(ChatState& state, const ChatOptions& options,
                                            std::string text);
// Rounds of the roundtable over the shared transcript; answers in member order.
boost::asio::awaitable<void> roundtable_send(ChatState& state, const ChatOptions& options,
                                             std::string text);

// The options of the parsed `zelk chat` command.
ChatOptions options_from(const zelk::cmds::Chat& args);

}  // namespace zelk::cli::cmds::chat
