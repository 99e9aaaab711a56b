#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/room_args.h"
#include "core/result.h"

// `room start`: runs a room's driver in this process, following its transcript, or as a
// detached `__room-daemon` child whose output goes to the room's driver.log.
namespace zelk::cli::cmds::room::start {

// Probes the room's driver lock first: when another process holds it, says so and succeeds.
boost::asio::awaitable<Result<void>> run(::zelk::cmds::RoomStart args);

// The detached start (no runtime needed): spawns the driver child and prints its pid and
// log path.
Result<void> run_detached(const ::zelk::cmds::RoomStart& args);

}  // namespace zelk::cli::cmds::room::start
