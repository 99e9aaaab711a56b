#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/approval_queue.h"

namespace zelk::agent::approval_queue {

// One cleanup pass: removes expired pending rows under the queue's lock and logs the count
// (target zelk_agent::approval_api). Returns the number removed.
std::size_t cleanup_pass(GuardedApprovalQueue& queue, DateTime now);

// The cleanup task: a pass every `period`, the first one period after the start; a late
// tick is not made up. Runs until the coroutine is cancelled or its executor stops.
boost::asio::awaitable<void> approval_queue_cleanup(std::shared_ptr<GuardedApprovalQueue> queue,
                                                    std::chrono::steady_clock::duration period);

}  // namespace zelk::agent::approval_queue
