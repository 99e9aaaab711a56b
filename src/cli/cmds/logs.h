#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// `zelk logs`: the end of the newest .log file of the state directory's `logs` folder, and
// with `follow` what is appended to it afterwards (until interrupted).
namespace zelk::cli::cmds::logs {

boost::asio::awaitable<Result<void>> run(std::size_t lines, bool follow);

}  // namespace zelk::cli::cmds::logs
