// The process-wide status, its locks, the state file and the poller.
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "cli/auto_update/auto_update.h"
#include "cli/auto_update/detail.h"
#include "cli/daemon_fmt.h"
#include "codec/codec.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"

namespace zelk::cli::auto_update {

namespace asio = boost::asio;
using codec::field;

AutoUpdateStatus::AutoUpdateStatus() : current_version(kVersion) {}

ZELK_DEFINE_STRUCT(
    AutoUpdateStatus, "AutoUpdateStatus", field("enabled", &AutoUpdateStatus::enabled),
    field("current_version", &AutoUpdateStatus::current_version),
    field("latest_seen", &AutoUpdateStatus::latest_seen).write_null(),
    field("last_check_at_ms", &AutoUpdateStatus::last_check_at_ms).write_null(),
    field("last_error", &AutoUpdateStatus::last_error).write_null(),
    field("upgrade_in_progress", &AutoUpdateStatus::upgrade_in_progress),
    field("poll_loop_alive_at_ms", &AutoUpdateStatus::poll_loop_alive_at_ms).write_null(),
    field("last_poll_started_at_ms", &AutoUpdateStatus::last_poll_started_at_ms).write_null(),
    field("poll_interval_secs", &AutoUpdateStatus::poll_interval_secs),
    field("check_attempts", &AutoUpdateStatus::check_attempts),
    field("install_attempts", &AutoUpdateStatus::install_attempts),
    field("restart_attempts", &AutoUpdateStatus::restart_attempts),
    field("last_install_at_ms", &AutoUpdateStatus::last_install_at_ms).write_null(),
    field("last_restart_at_ms", &AutoUpdateStatus::last_restart_at_ms).write_null(),
    field("last_restart_strategy", &AutoUpdateStatus::last_restart_strategy).write_null(),
    field("backoff_current_secs", &AutoUpdateStatus::backoff_current_secs),
    field("opt_out_reason", &AutoUpdateStatus::opt_out_reason).write_null(),
    field("binary_path_resolved", &AutoUpdateStatus::binary_path_resolved).write_null(),
    field("supervisor_label", &AutoUpdateStatus::supervisor_label).write_null(),
    field("restart_dispatch_state", &AutoUpdateStatus::restart_dispatch_state).write_null(),
    field("last_restart_verify", &AutoUpdateStatus::last_restart_verify).write_null(),
    field("supervisor_unowned_orphan_before_restart",
          &AutoUpdateStatus::supervisor_unowned_orphan_before_restart),
    field("pending_upgrade_target", &AutoUpdateStatus::pending_upgrade_target).write_null(),
    field("manual_recovery_hint", &AutoUpdateStatus::manual_recovery_hint));

// The part of the status that must outlive a restart. A new member also has to be copied in
// persist_restart_state and in init_status_from_disk, or it will be written or restored without
// its value.
ZELK_DEFINE_STRUCT(
    PersistedRestartState, "PersistedRestartState",
    field("schema_version", &PersistedRestartState::schema_version).or_default(),
    field("restart_dispatch_state", &PersistedRestartState::restart_dispatch_state).write_null(),
    field("last_restart_verify", &PersistedRestartState::last_restart_verify).write_null(),
    field("supervisor_unowned_orphan_before_restart",
          &PersistedRestartState::supervisor_unowned_orphan_before_restart)
        .or_default(),
    field("pending_upgrade_target", &PersistedRestartState::pending_upgrade_target).write_null(),
    field("manual_recovery_hint", &PersistedRestartState::manual_recovery_hint).write_null());

namespace detail {

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

void log_line(log::Level level, const std::string& line) {
  log::emit({level, kTarget, line});
}

// At most four jobs run at once and further ones queue. The pool is never destroyed, so process
// exit does not wait in its destructor for a job stuck on a child process.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace detail

namespace {
using detail::change_status;

// The status lock: held only while members are copied or set, never across a wait.
struct Shared {
  std::shared_mutex lock;
  AutoUpdateStatus status;
};
// Never destroyed, so pool threads and coroutines still active during exit can go on using the
// lock and the status.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

std::atomic<bool> state_loaded{false};
std::atomic<bool> upgrade_held{false};
std::atomic<std::uint32_t> stored_api_port{0x10000};  // above 65535: not set yet

// An atomic flag rather than a mutex, because the holder keeps it across co_await and may resume
// on another thread, while a std::mutex must be unlocked by the thread that locked it.
bool try_take_upgrade_lock() {
  bool expected = false;
  return upgrade_held.compare_exchange_strong(expected, true);
}
void release_upgrade_lock() {
  upgrade_held.store(false);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Polls every 100 ms, so waiting suspends the coroutine and leaves its thread free. Waiters are
// not queued: whoever tries first after the release gets the lock.
asio::awaitable<void> take_upgrade_lock() {
  while (!try_take_upgrade_lock()) co_await sleep_for(std::chrono::milliseconds(100));
}

// Gives 0 as long as no poller has stored its port.
std::uint16_t read_stored_port() {
  auto v = stored_api_port.load();
  return v > 0xFFFF ? 0 : static_cast<std::uint16_t>(v);
}

// Expects the upgrade lock to be held already by trigger_check_now and gives it back when the
// attempt is done. It runs detached, so last_error is how a failure reaches the user.
asio::awaitable<void> run_checked_upgrade(std::uint16_t api_port) {
  auto attempt = try_upgrade(api_port);
  auto result = co_await std::move(attempt);
  if (!result) {
    std::string text = result.error().message();
    change_status([&](AutoUpdateStatus& s) { s.last_error = text; });
  }
  release_upgrade_lock();
}

}  // namespace

namespace detail {
// The callback runs under the exclusive lock, which is not recursive. It must not call
// change_status or status_snapshot, or it would deadlock, and it should do no slow work.
void change_status(const std::function<void(AutoUpdateStatus&)>& change) {
  std::unique_lock guard(shared().lock);
  change(shared().status);
}
}  // namespace detail

// The copy is made before the guard is released, so the caller gets a consistent status that later
// changes do not touch.
asio::awaitable<AutoUpdateStatus> status_snapshot() {
  std::shared_lock guard(shared().lock);
  co_return shared().status;
}

asio::awaitable<void> update_status(std::function<void(AutoUpdateStatus&)> change) {
  change_status(change);
  co_return;
}

// ---- persisted restart state ----

std::filesystem::path state_file_path() {
  return core::zelk_home() / "auto_update_state.json";
}

// Blocks on file work, so persist_restart_state calls it on the blocking pool. The directory is
// created first, since on a first run it may not exist.
Result<void> write_state_file(const PersistedRestartState& state) {
  auto target = state_file_path();
  if (!target.has_parent_path()) return Error("no parent dir", Errc::invalid_data);
  ZELK_TRY(ensure_private_dir(target.parent_path()));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. The PID and the nanosecond time keep two writers from sharing a name.
  auto temp = target.parent_path() /
              daemon_fmt(".auto_update_state.json.tmp.{}.{}", ::getpid(), ns < 0 ? 0 : ns);
  std::string text = codec::to_json_pretty(state);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return write_file_atomic(target, text, FileMode::private_, temp);
}

// Returns defaults on any failure, so a damaged file cannot stop the daemon from starting. A
// missing file is normal on a first run and is not logged.
PersistedRestartState read_state_file() {
  auto path = state_file_path();
  auto text = read_file(path);
  if (!text) {
    if (text.error().code() != Errc::not_found)
      detail::log_line(log::Level::warn,
                       daemon_fmt("[auto-update] read {} failed: {}; using default restart state",
                                  path.string(), text.error().message()));
    return {};
  }
  auto parsed = codec::from_json<PersistedRestartState>(*text);
  if (!parsed) {
    detail::log_line(log::Level::warn,
                     daemon_fmt("[auto-update] parse {} failed: {}; falling back to default "
                                "restart state (file kept for forensics)",
                                path.string(), parsed.error().message()));
    return {};
  }
  return std::move(*parsed);
}

// Has to finish before the first persist_restart_state. That method writes its whole set of
// members from memory, so an early save would replace the pending target of the previous process
// with an empty one.
asio::awaitable<void> init_status_from_disk() {
  if (state_loaded.load()) co_return;
  auto reading = detail::on_blocking_pool([] { return read_state_file(); });
  PersistedRestartState loaded = co_await std::move(reading);
  change_status([&](AutoUpdateStatus& s) {
    // These members are taken over only when the file has a value, so a default state read after
    // an error erases nothing already in memory. The pending target below is copied even when
    // empty.
    if (loaded.restart_dispatch_state) s.restart_dispatch_state = loaded.restart_dispatch_state;
    if (loaded.last_restart_verify) s.last_restart_verify = loaded.last_restart_verify;
    if (loaded.manual_recovery_hint) s.manual_recovery_hint = loaded.manual_recovery_hint;
    if (loaded.supervisor_unowned_orphan_before_restart)
      s.supervisor_unowned_orphan_before_restart = true;
    s.pending_upgrade_target = loaded.pending_upgrade_target;
  });
  // Set after the merge, so a caller that sees the flag also finds the loaded values in the
  // status.
  state_loaded.store(true);
}

void reset_loaded_flag_for_tests() {
  state_loaded.store(false);
}

// Saves the current members and waits for the write. A failure is logged and not returned, so
// callers go on with the state in memory alone.
asio::awaitable<void> persist_restart_state() {
  PersistedRestartState state;
  {
    // The inner block frees the lock before the co_await. Holding it there would stall other users
    // for the length of a disk write, and the coroutine might resume on a thread that does not own
    // it.
    std::shared_lock guard(shared().lock);
    const auto& s = shared().status;
    state.restart_dispatch_state = s.restart_dispatch_state;
    state.last_restart_verify = s.last_restart_verify;
    state.supervisor_unowned_orphan_before_restart = s.supervisor_unowned_orphan_before_restart;
    state.pending_upgrade_target = s.pending_upgrade_target;
    state.manual_recovery_hint = s.manual_recovery_hint;
  }
  auto writing = detail::on_blocking_pool([state] { return write_state_file(state); });
  Result<void> written = co_await std::move(writing);
  if (!written)
    detail::log_line(log::Level::warn,
                     daemon_fmt("[auto-update] persist restart state to disk failed: {} "
                                "(continuing)",
                                written.error().message()));
}

// Memory changes first and the file follows. The caller resumes after the write was tried, which
// matters when its next step ends this process.
asio::awaitable<void> set_restart_dispatch_state(std::string state) {
  change_status([&](AutoUpdateStatus& s) { s.restart_dispatch_state = state; });
  co_await persist_restart_state();
}

// The three members set here are not in PersistedRestartState, so they last as long as the
// process. The save that follows writes the other, persisted members as they stand.
asio::awaitable<void> note_restart_attempt(RestartStrategy strategy) {
  change_status([&](AutoUpdateStatus& s) {
    // The counter stops at its maximum instead of wrapping to 0.
    if (s.restart_attempts != UINT64_MAX) ++s.restart_attempts;
    s.last_restart_at_ms = detail::now_ms();
    s.last_restart_strategy = strategy;
  });
  co_await persist_restart_state();
}

asio::awaitable<void> set_pending_upgrade_target(std::optional<std::string> target) {
  change_status([&](AutoUpdateStatus& s) { s.pending_upgrade_target = target; });
  co_await persist_restart_state();
}

asio::awaitable<void> store_verify_outcome(RestartVerifyOutcome outcome) {
  change_status([&](AutoUpdateStatus& s) {
    s.restart_dispatch_state = outcome.ok ? "verified" : "verify_failed";
    s.last_restart_verify = outcome;
  });
  co_await persist_restart_state();
}

// ---- the poller ----

bool opt_out_from_env() {
  // The variable's presence decides, not its value, so setting it to 0 opts out too.
  return std::getenv("ZELK_NO_AUTO_UPDATE") != nullptr;
}

// Missing text or text that is not a number gives 3600 seconds. A number below the minimum, such
// as 0, is raised to kMinPollIntervalSecs.
std::uint64_t poll_interval_from_text(std::optional<std::string_view> text) {
  std::uint64_t interval = 3600;
  if (text) {
    if (auto n = parse_unsigned(*text)) interval = *n;
  }
  // A tiny interval would turn the poller into a loop that hammers the registry.
  return interval < kMinPollIntervalSecs ? kMinPollIntervalSecs : interval;
}

std::uint64_t poll_interval_from_env() {
  const char* v = std::getenv("ZELK_AUTO_UPDATE_INTERVAL_SECS");
  return poll_interval_from_text(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// Runs for the life of the daemon. The order at the start is fixed: the stored state is loaded,
// then a pending upgrade is verified, and only then does polling begin. Verification comes before
// the opt-out test, so an upgrade already under way is still checked when updates are turned off.
asio::awaitable<void> run_auto_update_poller(std::uint16_t api_port, bool opt_out) {
  std::uint32_t unset = 0x10000;
  // The exchange succeeds only while the value is still unset, so the first poller's port stays.
  stored_api_port.compare_exchange_strong(unset, api_port);
  co_await init_status_from_disk();
  co_await run_post_boot_verification(api_port);

  auto ex = co_await asio::this_coro::executor;
  if (opt_out) {
    detail::log_line(log::Level::info,
                     "[auto-update] opt-out enabled (ZELK_NO_AUTO_UPDATE=1); poller idle");
    change_status([](AutoUpdateStatus& s) {
      s.enabled = false;
      s.opt_out_reason = "ZELK_NO_AUTO_UPDATE=1";
    });
    // Keeps the coroutine suspended without polling. The loop goes back to waiting if the timer is
    // ever woken early.
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    for (;;) co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::uint64_t interval = poll_interval_from_env();
  auto locating = detail::on_blocking_pool([] { return locate_installed_binary(); });
  std::optional<std::string> binary = co_await std::move(locating);
  // When `which` finds nothing, for example because PATH is short under a service manager, the
  // path of the running executable is used.
  if (!binary) {
    auto exe = own_executable();
    if (!exe.empty()) binary = exe.string();
  }
  std::uint64_t backoff = 60;
  change_status([&](AutoUpdateStatus& s) {
    s.enabled = true;
    s.poll_interval_secs = interval;
    s.binary_path_resolved = binary;
    s.backoff_current_secs = backoff;
  });

  for (;;) {
    change_status([&](AutoUpdateStatus& s) {
      auto now = detail::now_ms();
      s.poll_loop_alive_at_ms = now;
      s.last_poll_started_at_ms = now;
      s.backoff_current_secs = backoff;
    });
    // A check started by trigger_check_now may be in progress, and two installs must not overlap.
    // The lock is released before the sleeps below, so a manual check is not shut out for the
    // whole interval.
    co_await take_upgrade_lock();
    auto attempt = try_upgrade(api_port);
    auto result = co_await std::move(attempt);
    release_upgrade_lock();
    if (result) {
      backoff = 60;
      co_await sleep_for(std::chrono::seconds(interval));
      continue;
    }
    std::string text = result.error().message();
    detail::log_line(log::Level::warn,
                     daemon_fmt("[auto-update] poll failed: {}; backoff {}s", text, backoff));
    change_status([&](AutoUpdateStatus& s) { s.last_error = text; });
    co_await sleep_for(std::chrono::seconds(backoff));
    // Successive failures wait 60, 120, 240, 480, 960 and then 1800 seconds; one success returns
    // the wait to 60.
    backoff = std::min<std::uint64_t>(backoff * 2, 1800);
  }
}

// Starts a check in the background and returns the status without waiting for the result. The
// snapshot may therefore show the state before the check has finished, and callers must ask again
// to see how it ended.
asio::awaitable<AutoUpdateStatus> trigger_check_now() {
  std::uint16_t port = read_stored_port();
  co_await init_status_from_disk();
  // If the poller or an earlier request holds the lock, no second attempt is started and the
  // caller just gets the status. Otherwise ownership of the lock passes to run_checked_upgrade,
  // which is why it is not released here.
  if (try_take_upgrade_lock()) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_checked_upgrade(port), asio::detached);
  }
  auto snap = status_snapshot();
  co_return co_await std::move(snap);
}

}  // namespace zelk::cli::auto_update
