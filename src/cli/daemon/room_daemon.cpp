#include "cli/daemon/room_daemon.h"

#include <unistd.h>

#include <cstdio>

#include "agent/delegate.h"
#include "cli/admin_auth.h"
#include "workflow/engine.h"

namespace zelk::daemon::room_daemon {

namespace asio = boost::asio;

boost::asio::awaitable<int> run(std::string room_id, std::string api) {
  // A session of its own: closing the terminal that started the driver must not end it and
  // leave the room "running" without a driver. Fails harmlessly when already a leader.
  (void)::setsid();
  std::fprintf(stderr, "[room-daemon] starting for %s (pid %d)\n", room_id.c_str(),
               static_cast<int>(::getpid()));
  auto delegator = agent::delegate::make_daemon_delegate(api, zelk::admin_auth::read_admin_token());
  auto driven = co_await workflow::engine::run_room_driver(room_id, delegator);
  if (auto* status = std::get_if<workflow::room::RoomStatus>(&driven)) {
    std::fprintf(stderr, "[room-daemon] %s finished: %s\n", room_id.c_str(),
                 workflow::room::debug(*status).c_str());
    co_return 0;
  }
  const std::string e = std::get<workflow::engine::WorkflowError>(driven).display();
  std::fprintf(stderr, "[room-daemon] %s error: %s\n", room_id.c_str(), e.c_str());
  co_return (e.find("flock") != std::string::npos || e.find("already") != std::string::npos) ? 2
                                                                                             : 1;
}

}  // namespace zelk::daemon::room_daemon
