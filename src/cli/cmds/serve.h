#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/serve_args.h"
#include "core/result.h"

// `zelk serve`: the daemon in the foreground. It joins the network with its persistent node
// key, registers this machine's caps, serves the local API on the loopback address, starts
// its background tasks, and on SIGTERM or SIGINT drains in-flight calls and reaps bridged
// children before it returns.
namespace zelk::cmds::serve {

// Runs the daemon until a signal-driven shutdown; an error is a failed start-up.
boost::asio::awaitable<Result<void>> run(Serve args);

// The daemon on the defaults, for `zelk` started without a command and without terminals.
boost::asio::awaitable<Result<void>> run_foreground_fallback();

// Whether standard input and standard output are both terminals.
bool stdio_is_tty();

// The words of a --bridge command text, split at white space.
std::vector<std::string> split_bridge_argv(std::string_view text);

// The built-in bootstrap addresses, in order.
std::vector<std::string> builtin_bootstrap_addrs();

// Whether ZELK_NO_DEFAULT_BOOTSTRAP switches the built-in list off ("1" or "true").
bool default_bootstrap_disabled_by_env();

}  // namespace zelk::cmds::serve
