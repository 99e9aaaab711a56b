#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `chat`, the full-screen chat.
namespace zelk::cmds {

// How the chat picks the caps a message goes to.

struct Chat {
  std::string api = kDaemonUrl;
  std::optional<std::string> query;
  std::optional<std::string> peer;     // conflicts with peer_id
  std::optional<std::string> peer_id;  // conflicts with peer
  std::optional<std::string> cap;
  ChatMode mode = ChatMode::sticky;
  std::size_t k = 3;
  std::string embed = kDaemonUrl;     // legacy, kept so that old scripts still parse
  std::optional<std::string> script;  // a file of lines to run without a terminal
};

cli::parser::Command<Chat> chat_command();

}  // namespace zelk::cmds

