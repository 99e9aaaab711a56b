/*
 * Starts child processes for bridged tasks and keeps a process-wide table of those in flight, so a
 * task can be counted, grouped by cap or killed by its id. Child wraps a process and waits for it
 * by polling. Both kill functions first take the task's entry out of the table under the mutex,
 * then empty the entry's child slot, and signal and wait with the mutex free. The reaper picks
 * overdue ids from the same table and kills them one after another.
 */
#include "agent/bridge/bridge_exec.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace zelk::agent::bridge::bridge_exec {
namespace {

constexpr std::string_view kBridgeTarget = "zelk_agent::bridge::bridge_exec";
constexpr auto kChildPollInterval = std::chrono::milliseconds(20);

// In milliseconds; read once per graceful kill, so a new value doesn't move a deadline already
// running.
std::atomic<std::int64_t> g_grace_ms{30'000};

struct InflightTable {
  std::mutex mutex;
  std::unordered_map<std::string, InflightEntry> entries;
  // entries.size(), set under the lock after every change and read without it: while no task
  // has a child (most caps never start one), asking about a task takes no lock and looks
  // nothing up. A task's own registration comes before its body's end asks about it, so the
  // count that question reads includes it.
  std::atomic<std::size_t> count{0};
  void recount() { count.store(entries.size(), std::memory_order_release); }
};

InflightTable& inflight_table() {
  static InflightTable t;
  return t;
}

// Finding and erasing happen under one lock, so of two callers killing the same task just one gets
// the entry and the other returns false.
std::optional<InflightEntry> take_entry(const std::string& task_id) {
  std::lock_guard lock(inflight_table().mutex);
  auto it = inflight_table().entries.find(task_id);
  if (it == inflight_table().entries.end()) return std::nullopt;
  InflightEntry e = std::move(it->second);
  inflight_table().entries.erase(it);
  inflight_table().recount();
  return e;
}

void log_at(log::Level level, const std::string& message) {
  log::emit({level, kBridgeTarget, message});
}

}  // namespace

Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv, bool own_group) {
  if (argv.empty()) return Error("spawn: empty command");
  core::process::SpawnOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  // On POSIX a new session also makes the child leader of a new process group, which killpg can
  // then reach as a whole.
  o.new_session = own_group;
  return spawn(o);
}

Result<std::unique_ptr<Child>> Child::spawn(const core::process::SpawnOptions& options) {
  auto p = core::process::Process::spawn(options);
  if (!p) return p.error();
  return std::unique_ptr<Child>(new Child(std::move(*p)));
}

Result<void> Child::kill() {
  return process_.signal(SIGKILL);
}

boost::asio::awaitable<Result<int>> Child::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  // Exit is looked for before the deadline, so a child that has ended is reported even when the
  // deadline has passed. An exit may be noticed about 20 ms late.
  while (!process_.try_wait()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      co_return Error("child still running", Errc::timed_out);
    timer.expires_after(kChildPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return *process_.status();
}

void register_inflight(InflightEntry entry) {
  std::lock_guard lock(inflight_table().mutex);
  // Copied first because the entry itself is moved into the same call. A second registration under
  // one id replaces the first.
  std::string key = entry.task_id;
  inflight_table().entries.insert_or_assign(std::move(key), std::move(entry));
  inflight_table().recount();
}

void unregister_inflight(const std::string& task_id) {
  std::lock_guard lock(inflight_table().mutex);
  // Does nothing for an id that a kill has already taken out.
  inflight_table().entries.erase(task_id);
  inflight_table().recount();
}

bool is_inflight(const std::string& task_id) {
  if (inflight_table().count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(inflight_table().mutex);
  return inflight_table().entries.contains(task_id);
}

boost::asio::awaitable<std::size_t> inflight_count() {
  std::lock_guard lock(inflight_table().mutex);
  co_return inflight_table().entries.size();
}

boost::asio::awaitable<std::map<std::string, std::size_t>> inflight_counts_by_cap() {
  std::map<std::string, std::size_t> out;
  // No co_await happens while this is held, so the coroutine can't be suspended with the mutex
  // locked.
  std::lock_guard lock(inflight_table().mutex);
  for (const auto& [task, entry] : inflight_table().entries) ++out[entry.cap_id];
  co_return out;
}

boost::asio::awaitable<bool> kill_inflight(std::string task_id) {
  auto entry = take_entry(task_id);
  if (!entry) co_return false;
  log_at(log::Level::warn, "kill_inflight task_id=" + task_id + " cap=" + entry->cap_id +
                               " pid=" + std::to_string(entry->pid));
  std::unique_ptr<Child> child = entry->child ? entry->child->take() : nullptr;
  // The child was taken from the slot elsewhere, or none was set. The answer is still true, since
  // the task was in the table.
  if (!child) {
    log_at(log::Level::debug, "kill_inflight task_id=" + task_id + ": Child slot already empty");
    co_return true;
  }
  // The whole group: a sandbox engine's child (the tool itself) goes with it.
  Result<void> killed = child->kill();
  if (!killed) {
    log_at(log::Level::warn,
           "kill_inflight Child::kill task_id=" + task_id + ": " + killed.error().message());
  }
  // Sent before the wait, since once the child is reaped its id may go to another process.
  if (entry->pgid) ::killpg(*entry->pgid, SIGKILL);
  Result<int> waited = co_await child->wait();
  // Logged only if the kill went through; a failed kill has its warning already.
  if (!waited && killed) {
    log_at(log::Level::warn,
           "kill_inflight Child::kill task_id=" + task_id + ": " + waited.error().message());
  }
  co_return true;
}

boost::asio::awaitable<bool> kill_inflight_graceful(std::string task_id) {
  auto entry = take_entry(task_id);
  if (!entry) co_return false;
  const std::string pgid_text =
      entry->pgid ? "Some(" + std::to_string(*entry->pgid) + ")" : std::string("None");
  log_at(log::Level::warn, "kill_inflight_graceful task_id=" + task_id + " cap=" + entry->cap_id +
                               " pid=" + std::to_string(entry->pid) + " pgid=" + pgid_text);
  std::unique_ptr<Child> child = entry->child ? entry->child->take() : nullptr;
  if (!child) {
    log_at(log::Level::debug,
           "kill_inflight_graceful task_id=" + task_id + ": Child slot already empty");
    co_return true;
  }
  if (entry->pgid) {
    ::killpg(*entry->pgid, SIGTERM);
    // With the default of 30,000 ms the child has 30 s from SIGTERM to exit before the group gets
    // SIGKILL.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_grace_ms.load());
    Result<int> waited = co_await child->wait(deadline);
    if (waited) {
      log_at(log::Level::info, "kill_inflight_graceful task_id=" + task_id +
                                   " exited gracefully status=" + std::to_string(*waited));
    } else if (waited.error().code() != Errc::timed_out) {
      log_at(log::Level::warn,
             "kill_inflight_graceful wait task_id=" + task_id + ": " + waited.error().message());
    } else {
      // A timed-out wait hasn't reaped the child, so its pid can't have been reused when SIGKILL
      // goes out; the wait after it has no deadline.
      log_at(log::Level::warn, "kill_inflight_graceful task_id=" + task_id +
                                   " graceful window expired; killpg SIGKILL");
      ::killpg(*entry->pgid, SIGKILL);
      (void)co_await child->wait();
    }
  } else {
    Result<void> killed = child->kill();
    if (!killed) {
      log_at(log::Level::warn, "kill_inflight_graceful Child::kill task_id=" + task_id + ": " +
                                   killed.error().message());
    }
    (void)co_await child->wait();
  }
  co_return true;
}

boost::asio::awaitable<std::size_t> reap_stale_inflight(
    std::chrono::steady_clock::duration max_age) {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(inflight_table().mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, e] : inflight_table().entries) {
      auto age = now - e.started_at;
      if (age < std::chrono::steady_clock::duration::zero()) age = {};
      // Ids are only gathered here: kill_inflight() locks the same mutex and erases from this map,
      // so it can't run inside the loop. An age equal to max_age isn't stale yet.
      if (age > max_age) stale.push_back(id);
    }
  }
  for (const auto& id : stale) {
    log_at(log::Level::warn, "zombie-reaper: killing stale task_id=" + id);
    auto kill = kill_inflight(id);
    (void)co_await std::move(kill);
  }
  // Counts the ids found stale, including one whose task ended before its turn.
  co_return stale.size();
}

void set_grace_window_for_tests(std::chrono::steady_clock::duration window) {
  g_grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
}

}  // namespace zelk::agent::bridge::bridge_exec
