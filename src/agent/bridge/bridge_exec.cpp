#include "agent/bridge/bridge_exec.h"

#include <spawn.h>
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

extern char** environ;

namespace zelk::agent::bridge::bridge_exec {
namespace {

constexpr std::string_view kBridgeTarget = "zelk_agent::bridge::bridge_exec";
constexpr auto kChildPollInterval = std::chrono::milliseconds(20);

std::atomic<std::int64_t> g_grace_ms{30'000};

struct InflightTable {
  std::mutex mutex;
  std::unordered_map<std::string, InflightEntry> entries;
};

InflightTable& inflight_table() {
  static InflightTable t;
  return t;
}

std::optional<InflightEntry> take_entry(const std::string& task_id) {
  std::lock_guard lock(inflight_table().mutex);
  auto it = inflight_table().entries.find(task_id);
  if (it == inflight_table().entries.end()) return std::nullopt;
  InflightEntry e = std::move(it->second);
  inflight_table().entries.erase(it);
  return e;
}

void log_at(log::Level level, const std::string& message) {
  log::emit({level, kBridgeTarget, message});
}

}  // namespace

Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv, bool own_group) {
  if (argv.empty()) return Error("spawn: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("spawn " + argv[0] + ": " + std::strerror(rc));
  return std::unique_ptr<Child>(new Child(pid, own_group ? std::optional<int>(pid) : std::nullopt));
}

Child::~Child() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Child::try_reap() {
  if (status_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return true;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: nothing left to wait for
    status_ = 0;
    return true;
  }
  return false;
}

Result<void> Child::kill() {
  if (status_) return ok();
  if (::kill(pid_, SIGKILL) != 0) return Error(std::string("kill: ") + std::strerror(errno));
  return ok();
}

boost::asio::awaitable<Result<int>> Child::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  while (!try_reap()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      co_return Error("child still running", Errc::timed_out);
    timer.expires_after(kChildPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return *status_;
}

void register_inflight(InflightEntry entry) {
  std::lock_guard lock(inflight_table().mutex);
  std::string key = entry.task_id;
  inflight_table().entries.insert_or_assign(std::move(key), std::move(entry));
}

void unregister_inflight(const std::string& task_id) {
  std::lock_guard lock(inflight_table().mutex);
  inflight_table().entries.erase(task_id);
}

boost::asio::awaitable<std::size_t> inflight_count() {
  std::lock_guard lock(inflight_table().mutex);
  co_return inflight_table().entries.size();
}

boost::asio::awaitable<bool> kill_inflight(std::string task_id) {
  auto entry = take_entry(task_id);
  if (!entry) co_return false;
  log_at(log::Level::warn, "kill_inflight task_id=" + task_id + " cap=" + entry->cap_id +
                               " pid=" + std::to_string(entry->pid));
  std::unique_ptr<Child> child = entry->child ? entry->child->take() : nullptr;
  if (!child) {
    log_at(log::Level::debug, "kill_inflight task_id=" + task_id + ": Child slot already empty");
    co_return true;
  }
  Result<void> killed = child->kill();
  if (!killed) {
    log_at(log::Level::warn,
           "kill_inflight Child::kill task_id=" + task_id + ": " + killed.error().message());
  }
  Result<int> waited = co_await child->wait();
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
      if (age > max_age) stale.push_back(id);
    }
  }
  for (const auto& id : stale) {
    log_at(log::Level::warn, "zombie-reaper: killing stale task_id=" + id);
    auto kill = kill_inflight(id);
    (void)co_await std::move(kill);
  }
  co_return stale.size();
}

void set_grace_window_for_tests(std::chrono::steady_clock::duration window) {
  g_grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
}

}  // namespace zelk::agent::bridge::bridge_exec
