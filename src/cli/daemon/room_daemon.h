#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

// The hidden `__room-daemon` command: the detached driver of one room. It runs in a session
// of its own, takes the room's driver lock and drives the room to its end through the
// daemon's API.
namespace zelk::daemon::room_daemon {

// Exit status: 0 when the room reached a final status, 2 when another driver holds the room
// (or its lock failed), 1 for every other error. Progress lines go to standard error.
boost::asio::awaitable<int> run(std::string room_id, std::string api);

}  // namespace zelk::daemon::room_daemon
