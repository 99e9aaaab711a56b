/*
 * Runs two endless timer loops over the task registry, one that marks silent streaming tasks idle
 * and sends heartbeats, and one that removes finished tasks. Both work from a list of ids and a
 * copy of each task, so a task can change or vanish between steps; the registry's calls check its
 * state again before acting. Task ages come from wall-clock time, while tick and heartbeat spacing
 * use the steady clock.
 */
#include "agent/task_registry/watchdog.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/env_settings.h"
#include "agent/time_util.h"

namespace zelk::agent::task_registry {

std::int64_t idle_threshold_secs() {
  return env_signed("ZELK_BRIDGE_IDLE_SECS", 600);
}

void IdleWatchdog::pass(WatchedTasks& tasks, std::int64_t threshold_secs, DateTime now,
                        std::chrono::steady_clock::time_point mono_now) {
  for (const std::string& id : tasks.task_ids()) {
    auto task = tasks.read(id);
    if (!task || task->finished) continue;

    // Whole seconds are compared: with a threshold of 600, 599999 ms counts as 599 and the task
    // stays streaming. A last activity later than now counts as 0.
    if (task->streaming) {
      const std::int64_t idle =
          std::max<std::int64_t>(millis_between(task->last_activity, now) / 1000, 0);
      if (idle >= threshold_secs)
        tasks.mark_idle_if_streaming(id, "no stdout " + std::to_string(idle) + "s");
    }

    // A task without an entry gets its first heartbeat at once; later ones wait out the spacing.
    // The time is recorded only when the heartbeat was published.
    if (auto last = last_heartbeat_.find(id); last != last_heartbeat_.end()) {
      if (mono_now < last->second || mono_now - last->second < kHeartbeatSpacing) continue;
    }
    const std::int64_t idle_ms =
        std::max<std::int64_t>(millis_between(task->last_activity, now), 0);
    if (tasks.publish_heartbeat(id, idle_ms)) last_heartbeat_[id] = mono_now;
  }
  // Forgets tasks that left the registry; otherwise the map would grow with every task ever seen.
  std::erase_if(last_heartbeat_, [&](const auto& kv) { return !tasks.contains(kv.first); });
}

std::size_t sweep_finished(WatchedTasks& tasks, DateTime now) {
  std::vector<std::string> done;
  for (const std::string& id : tasks.task_ids()) {
    auto task = tasks.read(id);
    // The comparison is strict, so a task last updated exactly 300 seconds ago stays until a later
    // sweep.
    if (task && task->finished && now - task->last_update > kFinishedRetention) done.push_back(id);
  }
  for (const std::string& id : done) tasks.remove(id);
  return done.size();
}

namespace {

// Waits for the next tick of a timer whose ticks are `period` apart from `start`, skipping
// ticks that already passed.
boost::asio::awaitable<void> next_tick(boost::asio::steady_timer& timer,
                                       std::chrono::steady_clock::time_point& due,
                                       std::chrono::steady_clock::duration period) {
  due += period;
  // With a period of 10 s, a due time of 10 and a clock at 35, this adds (25 / 10 + 1) * 10 = 30,
  // so the next tick is at 40, still on the original grid.
  if (const auto now = std::chrono::steady_clock::now(); due <= now)
    due += ((now - due) / period + 1) * period;
  timer.expires_at(due);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> run_idle_watchdog(std::shared_ptr<WatchedTasks> tasks,
                                               std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  IdleWatchdog watchdog;
  for (;;) {
    co_await next_tick(timer, due, period);
    watchdog.pass(*tasks, idle_threshold_secs(), now_utc(), std::chrono::steady_clock::now());
  }
}

boost::asio::awaitable<void> run_task_sweeper(std::shared_ptr<WatchedTasks> tasks,
                                              std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    co_await next_tick(timer, due, period);
    sweep_finished(*tasks, now_utc());
  }
}

}  // namespace zelk::agent::task_registry
