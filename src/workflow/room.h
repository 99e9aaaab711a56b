#pragma once

#include <string>

#include "codec/declare.h"

// Multi-agent rooms: participants take turns round by round; each room keeps its state in
// snapshot.json below its directory.
namespace zelk::workflow::room {

// Where a room stands. Written as the word of its kind, except a failed room, which is the
// object {"failed": <why>}.
struct RoomStatus {
  enum class Kind { idle, running, killed, completed, failed };
  Kind kind = Kind::idle;
  std::string failure;  // why a failed room failed

  static RoomStatus failed(std::string why) { return {Kind::failed, std::move(why)}; }

  friend bool operator==(const RoomStatus&, const RoomStatus&) = default;
};
ZELK_CODEC(RoomStatus);

}  // namespace zelk::workflow::room
