#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/datetime.h"

// Two background loops over the node's task registry: the idle watchdog marks a streaming
// task idle when its output has stopped for too long and keeps live tasks' subscribers
// informed with heartbeats; the sweeper removes finished tasks five minutes after they
// finished. Neither ever stops or kills a task.
namespace zelk::agent::task_registry {

// What the loops see of one task.
struct WatchedTask {
  std::string id;
  bool finished = false;   // the task has an outcome
  bool streaming = false;  // its phase is streaming
  DateTime last_activity;
  DateTime last_update;
};

// The task registry as the loops use it. Each call takes the entry's own lock for its
// duration; a task that went away meanwhile is simply not found.
class WatchedTasks {
 public:
  virtual ~WatchedTasks() = default;
  // The ids, in the registry's iteration order.
  virtual std::vector<std::string> task_ids() const = 0;
  virtual std::optional<WatchedTask> read(const std::string& id) const = 0;
  virtual bool contains(const std::string& id) const = 0;
  // Under the write lock: when the task is still streaming, moves it to idle with the
  // reason, keeping the phase history and publishing the phase event. Whether it did.
  virtual bool mark_idle_if_streaming(const std::string& id, const std::string& reason) = 0;
  // Under the read lock: when the task still has no outcome, publishes a heartbeat
  // {idleForMs, current phase} to its subscribers. Whether it did.
  virtual bool publish_heartbeat(const std::string& id, std::int64_t idle_for_ms) = 0;
  virtual void remove(const std::string& id) = 0;
};

// ZELK_BRIDGE_IDLE_SECS, read on every pass: a signed number of seconds, 600 by default.
std::int64_t idle_threshold_secs();

// The watchdog's state across passes: when each task last got a heartbeat.
class IdleWatchdog {
 public:
  static constexpr std::chrono::seconds kPeriod{10};
  static constexpr std::chrono::seconds kHeartbeatSpacing{30};

  // One pass over every live task at the given instants.
  void pass(WatchedTasks& tasks, std::int64_t threshold_secs, DateTime now,
            std::chrono::steady_clock::time_point mono_now);

  const std::unordered_map<std::string, std::chrono::steady_clock::time_point>& heartbeats() const {
    return last_heartbeat_;
  }

 private:
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_heartbeat_;
};

inline constexpr std::chrono::seconds kSweepPeriod{60};
inline constexpr std::chrono::seconds kFinishedRetention{300};

// Removes the tasks that finished more than five minutes before `now`; returns how many.
std::size_t sweep_finished(WatchedTasks& tasks, DateTime now);

// The loops, spawned once by the node start; the first pass runs one period after the start.
// The watchdog skips ticks it missed.
boost::asio::awaitable<void> run_idle_watchdog(
    std::shared_ptr<WatchedTasks> tasks,
    std::chrono::steady_clock::duration period = IdleWatchdog::kPeriod);
boost::asio::awaitable<void> run_task_sweeper(
    std::shared_ptr<WatchedTasks> tasks, std::chrono::steady_clock::duration period = kSweepPeriod);

}  // namespace zelk::agent::task_registry
