#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// The bridged child processes of running tasks: one process-wide table of them by task id,
// through which a cancelled task, an ended session, the daemon's shutdown or the periodic
// zombie reaper finds and stops a task's child. Every child taken out of the table is killed
// and reaped, so none is left as a zombie.
namespace zelk::agent::bridge::bridge_exec {

// A child process this program started. Whoever owns it must reap it: `wait` does, and so
// does the destructor of a child that was never reaped (it kills it first).
class Child {
 public:
  // Starts argv[0] (looked up on PATH) with the given arguments; with `own_group` the child
  // leads a new process group. Standard streams are inherited.
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv, bool own_group);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::optional<int> pgid() const { return pgid_; }
  bool reaped() const { return status_.has_value(); }

  // SIGKILL to the process itself.
  Result<void> kill();
  // Waits for the child to exit and reaps it: its wait status. With a deadline, fails with
  // Errc::timed_out when the child still runs then (it is left unreaped).
  boost::asio::awaitable<Result<int>> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  Child(int pid, std::optional<int> pgid) : pid_(pid), pgid_(pgid) {}
  bool try_reap();

  int pid_;
  std::optional<int> pgid_;
  std::optional<int> status_;
};

// A shared slot around a task's child: the registrant keeps one handle, the table another;
// whoever takes the child out owns it.
struct ChildSlotState {
  std::mutex mutex;
  std::unique_ptr<Child> child;

  std::unique_ptr<Child> take() {
    std::lock_guard lock(mutex);
    return std::move(child);
  }
};
using ChildSlot = std::shared_ptr<ChildSlotState>;

struct InflightEntry {
  std::string task_id;
  std::string cap_id;  // empty when the registrant did not know it
  std::optional<int> pgid;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  ChildSlot child;
  std::uint32_t pid = 0;
};

// Registration by bridged execution: the entry replaces one of the same task id.
void register_inflight(InflightEntry entry);
// The registrant's own removal when its child ended normally.
void unregister_inflight(const std::string& task_id);

// How many children are registered.
boost::asio::awaitable<std::size_t> inflight_count();
// Kills the task's child at once (SIGKILL) and reaps it. True when an entry existed.
boost::asio::awaitable<bool> kill_inflight(std::string task_id);
// SIGTERM to the child's process group, 30 s to exit, then SIGKILL to the group; a child
// without its own group is killed at once. True when an entry existed.
boost::asio::awaitable<bool> kill_inflight_graceful(std::string task_id);
// Kills, one after another, the children registered longer than `max_age`; how many.
boost::asio::awaitable<std::size_t> reap_stale_inflight(
    std::chrono::steady_clock::duration max_age);

// The grace window of kill_inflight_graceful; tests shorten it.
void set_grace_window_for_tests(std::chrono::steady_clock::duration window);

}  // namespace zelk::agent::bridge::bridge_exec
