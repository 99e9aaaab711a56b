/*
 * Drops expired pending rows from the shared queue at a steady beat. The coroutine owns a share of
 * the queue, sleeps until a due time and runs one pass with the current UTC time.
 */
#include "agent/approval_queue_cleanup.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace zelk::agent::approval_queue {

std::size_t cleanup_pass(GuardedApprovalQueue& queue, DateTime now) {
  std::size_t removed;
  {
    // Held for the removal alone, so nobody who needs the queue waits while the log line is
    // written.
    std::lock_guard lock(queue.mutex);
    removed = queue.queue.remove_expired(now);
  }
  constexpr std::string_view kTarget = "zelk_agent::approval_api";
  if (removed == 0) {
    log::emit({log::Level::debug, kTarget, "approval_queue_cleanup tick: 0 removed"});
  } else {
    const std::string count = std::to_string(removed);
    const log::Field fields[] = {{"removed", count, true}};
    log::emit({log::Level::info, kTarget, "approval_queue_cleanup removed", fields});
  }
  return removed;
}

boost::asio::awaitable<void> approval_queue_cleanup(std::shared_ptr<GuardedApprovalQueue> queue,
                                                    std::chrono::steady_clock::duration period) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    cleanup_pass(*queue, now_utc());
    next += period;
    // A pass due at 60 s with a 30 s period that ends at 95 s finds next at 90 s, already gone,
    // and moves it to 125 s.
    if (const auto now = Clock::now(); next <= now) next = now + period;  // no catching up
  }
}

}  // namespace zelk::agent::approval_queue
