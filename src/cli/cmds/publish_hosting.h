#pragma once

#include <functional>
#include <initializer_list>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// The foreground publishers (an MCP server's tools, an HTTP backend) serve their caps until
// they are stopped. Run as a command, Ctrl-C stops them. Run beside an interactive front end
// (the chat), they are hosted: they tell the host once their caps are registered, keep
// serving in a task of their own, leave the process's signals to the host, and stop when
// the host cancels that task.
namespace zelk::cli::cmds::publish_hosting {

struct Hosted {
  // Awaited once the publisher's caps are registered, before it settles down to serve.
  std::function<boost::asio::awaitable<void>()> serving;
};

// Waits until the publisher is to stop. Without a host: until one of `signals` arrives (the
// error of a failed wait is returned). Hosted: awaits the host's `serving`, then waits until
// the publisher's task is cancelled, and clears that cancellation so that the publisher can
// still await its own clean-up.
boost::asio::awaitable<Result<void>> wait_until_stopped(const Hosted* hosted,
                                                        std::initializer_list<int> signals);

}  // namespace zelk::cli::cmds::publish_hosting
