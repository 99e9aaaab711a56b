#include "cli/cmds/room/start.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/delegate.h"
#include "cli/admin_auth.h"
#include "cli/auto_update/auto_update.h"
#include "cli/cmds/room.h"
#include "cli/terminal_text.h"
#include "core/files.h"
#include "core/process.h"
#include "http/client.h"
#include "workflow/engine.h"
#include "workflow/room.h"

namespace zelk::cli::cmds::room::start {

// The tail's state is kept across suspensions of `run`, whose frame has external linkage, so
// it is not in the anonymous namespace.
namespace detail {

struct Tail {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::uint64_t printed = 0;  // the highest seq printed; touched by one task at a time
  bool terminal = false;
};

}  // namespace detail

namespace {

using detail::Tail;

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wr = ::zelk::workflow::room;

void err_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Whether another process drives the room; the lock is released again at once.
Result<bool> driver_running(const std::string& room_id) {
  auto lock = wr::lock_driver(room_id);
  if (!lock) return std::move(lock).error();
  if (!*lock) return true;
  (*lock)->release();
  return false;
}

// Prints the room's posts after the highest one printed so far.
void print_new_posts(const std::string& room_id, Tail& tail) {
  auto snapshot = wr::RoomSnapshot::load(room_id);
  if (!snapshot) return;
  std::string text;
  for (const auto& post : snapshot->transcript.posts) {
    if (post.seq <= tail.printed) continue;
    text += post_line(post);
    tail.printed = post.seq;
  }
  if (text.empty()) return;
  if (tail.terminal) text = terminal_text::strip_controls(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints the posts that appear in the room's snapshot every 250 ms until told to stop.
asio::awaitable<void> tail_room_transcript(std::string room_id, std::shared_ptr<Tail> tail) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!tail->stop.load()) {
    print_new_posts(room_id, *tail);
    timer.expires_after(std::chrono::milliseconds(250));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  tail->ended = true;
}

Result<std::string> current_exe() {
  fs::path exe = auto_update::own_executable();
  if (exe.empty()) return Error("locate current zelk binary: /proc/self/exe cannot be read");
  return exe.string();
}

}  // namespace

Result<void> run_detached(const ::zelk::cmds::RoomStart& args) {
  const std::string& id = args.room_id;
  auto held = driver_running(id);
  if (!held) return std::move(held).error();
  int pid = 0;
  const fs::path log_path = wr::driver_log_path(id);
  if (*held) {
    auto snapshot = wr::RoomSnapshot::load(id);
    if (snapshot && snapshot->driver_pid) pid = static_cast<int>(*snapshot->driver_pid);
  } else {
    auto exe = current_exe();
    if (!exe) return std::move(exe).error();
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd < 0) return os_error(errno).context("open log " + log_path.string());
    core::process::SpawnOptions options;
    options.program = *exe;
    // The child drives the room through the daemon this command was pointed at: without
    // --api it would silently use the default address instead.
    options.args = {"__room-daemon", id, "--api", args.api};
    // This process's environment with ZELK_ROOM_DAEMON=1 (ZELK_ROOMS_DIR passes as it is).
    options.env = core::process::inherited_env_with({{"ZELK_ROOM_DAEMON", "1"}});
    options.in = core::process::Stdio::null;
    options.out = options.err = core::process::Stdio::fd;
    options.out_fd = options.err_fd = log_fd;
    auto spawned = core::process::Process::spawn(options);
    ::close(log_fd);
    if (!spawned)
      return core::process::without_spawn_prefix(std::move(spawned).error(), *exe)
          .context("spawn detached driver");
    // The driver outlives this command.
    pid = spawned->release();
  }
  const std::string out = "room " + id + " driver started (pid " + std::to_string(pid) +
                          ")\nlogs: " + log_path.string() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

asio::awaitable<Result<void>> run(::zelk::cmds::RoomStart args) {
  const std::string id = args.room_id;
  auto held = driver_running(id);
  if (!held) co_return std::move(held).error();
  if (*held) {
    err_line("driver already running for room " + id + " — nothing to do\n");
    co_return Result<void>();
  }
  if (args.detach) co_return run_detached(args);

  err_line("→ starting driver for room " + id + " (foreground)\n");
  auto delegator = agent::delegate::make_daemon_delegate(args.api, admin_auth::read_admin_token());
  auto tail = std::make_shared<Tail>();
  tail->terminal = ::isatty(STDOUT_FILENO) == 1;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, tail_room_transcript(id, tail), asio::detached);
  auto driving = ::zelk::workflow::engine::run_room_driver(id, delegator);
  auto driven = co_await std::move(driving);
  tail->stop = true;
  asio::steady_timer wait(executor);
  while (!tail->ended.load()) {
    wait.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The posts of the driver's last moments, which the tail may not have woken for.
  print_new_posts(id, *tail);
  if (auto* error = std::get_if<::zelk::workflow::engine::WorkflowError>(&driven))
    co_return Error(error->display());
  const auto& status = std::get<wr::RoomStatus>(driven);
  using Kind = wr::RoomStatus::Kind;
  switch (status.kind) {
    case Kind::completed:
      err_line("→ room completed\n");
      break;
    case Kind::killed:
      err_line("→ room killed\n");
      break;
    case Kind::failed:
      err_line("→ room failed: " + status.failure + "\n");
      co_return Error(status.failure);
    default:
      err_line("→ driver exited in state " + wr::debug(status) + "\n");
  }
  co_return Result<void>();
}

}  // namespace zelk::cli::cmds::room::start
