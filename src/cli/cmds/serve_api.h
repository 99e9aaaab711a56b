#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/node.h"
#include "cli/cmds/serve.h"
#include "core/result.h"

// The daemon's local API as `serve` starts and stops it: the shared API state, the two
// inbound hooks, the bound listener, daemon.pid and the server task.
namespace zelk::cmds::serve {

class ApiRuntime;

// Opens the API state, installs the hooks, binds 127.0.0.1:<api_port> (retrying while the
// port is busy), takes daemon.pid and spawns the server and its periodic tasks. Fails with
// the bind error or when another daemon holds daemon.pid.
boost::asio::awaitable<Result<std::shared_ptr<ApiRuntime>>> start_api(
    std::shared_ptr<agent::node::AgentNode> node, const Serve& args);

// First step of a shutdown: sets the API state's stop flag and stops accepting connections
// (the ones open finish what they serve).
void begin_api_shutdown(ApiRuntime& api);

// Waits at most `limit` for the server task to end.
boost::asio::awaitable<void> wait_api_server(ApiRuntime& api, std::chrono::milliseconds limit);

// Releases daemon.pid (removed when it still names this process).
void release_pid_file(ApiRuntime& api);

}  // namespace zelk::cmds::serve
