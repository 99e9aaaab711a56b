#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"

// `cleanup-zombies`: asks the local daemon to kill the bridge child processes that have run
// longer than its threshold, and prints how many it killed.
namespace zelk::cli::cmds::cleanup_zombies {

// The reply of POST /cleanup-zombies.
struct CleanupResp {
  std::uint64_t killed_count = 0;
  std::uint64_t age_min = 0;
};
ZELK_CODEC(CleanupResp);
Result<CleanupResp> parse_cleanup_resp(std::string_view body);

boost::asio::awaitable<Result<void>> run(std::string api);

}  // namespace zelk::cli::cmds::cleanup_zombies
