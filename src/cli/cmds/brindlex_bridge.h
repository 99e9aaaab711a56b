#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// `brindlex-bridge`: publishes one agent of the in-house agent framework as a cap of this
// node; every task goes to the framework's chat-completions gateway. Settings come from the
// environment (BRINDLEX_TOKEN is required and never printed). Runs until Ctrl-C.
namespace zelk::cli::cmds::brindlex_bridge {

boost::asio::awaitable<Result<void>> run();

}  // namespace zelk::cli::cmds::brindlex_bridge
