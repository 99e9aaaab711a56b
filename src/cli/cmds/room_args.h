#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `room` (persistent multi-agent rooms) and of `__room-daemon`, the background
// driver that `room start --detach` runs as.
namespace zelk::cmds {

// The format of `room export`.

struct RoomCreate {
  std::vector<std::string> agent;  // one role per slot, in round-robin order
  std::vector<std::string> peer;   // "<peer-id>:<cap-id>" pins, as typed
  std::optional<std::string> from_file;
  std::uint32_t max_rounds = 8;
  std::optional<std::string> topic;
  std::optional<std::string> template_;
  bool json = false;
};
struct RoomStart {
  std::string room_id;
  bool detach = false;
  std::string api = kDaemonUrl;
};
struct RoomPost {
  std::string room_id;
  std::string body;
};
struct RoomShow {
  std::string room_id;
  bool json = false;
};
struct RoomExport {
  std::string room_id;
  RoomExportFormat format = RoomExportFormat::markdown;
  std::optional<std::string> output;
};
struct RoomKill {
  std::string room_id;
};
using RoomCommand = std::variant<RoomCreate, RoomStart, RoomPost, RoomShow, RoomExport, RoomKill>;

struct Room {
  RoomCommand command;
};

struct RoomDaemon {
  std::string room_id;
  std::string api = kDaemonUrl;
};

// Appends the six subcommands of `room` to `c`, in their order of help.
void add_room_subcommands(cli::parser::Command<Room>& c);

cli::parser::Command<Room> room_command();
cli::parser::Command<RoomDaemon> room_daemon_command();

}  // namespace zelk::cmds

