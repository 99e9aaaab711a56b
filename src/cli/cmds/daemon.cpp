/*
 * Runs the zelk daemon as a detached background process or as a systemd user service, and reports
 * on its state. The pid file links separate command runs: starting writes it, and later commands
 * read it and check that the pid still names a zelk daemon before acting on it. A plain start
 * spawns the child, records its pid and then polls the loopback HTTP API until it answers or a
 * time limit passes. The presence of the unit file decides whether a restart goes through
 * systemctl or through a stop followed by a start.
 */
#include "cli/cmds/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include "cli/auto_update/auto_update.h"
#include "cli/daemon_fmt.h"

#include <nlohmann/json.hpp>

#include "cli/daemon_pid.h"
#include "cli/std_streams.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "http/client.h"
#include "identity/zelk_dir.h"

namespace zelk::cmds::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::daemon::is_zelk_daemon;
using zelk::daemon::log_file_path;
using zelk::daemon::pid_alive;
using zelk::daemon::pid_file_path;
using zelk::daemon::read_daemon_pid;

namespace {

// Best effort: the error code is dropped, so a pid file that is already gone does not turn a
// finished stop or a reported start-up failure into another error.
void remove_pid_file() {
  std::error_code ec;
  fs::remove(pid_file_path(), ec);
}

Result<std::string> current_exe() {
  auto path = ::zelk::cli::auto_update::own_executable();
  if (path.empty()) return Error("locate current exe path: /proc/self/exe cannot be read");
  return path.string();
}

std::string base_url(std::uint16_t port) {
  return daemon_fmt("http://127.0.0.1:{}", port);
}

// A child process run to its end with its standard output discarded and its standard error
// kept (what the service manager's commands say when they fail).
struct Finished {
  // Also the starting value, so a child without an exit code can never pass the callers' test for
  // 0.
  int status = -1;  // exit status, -1 when a signal ended it
  std::string err;
};

// argv[0] is the program and the rest its arguments, so argv must not be empty: at(0) throws on an
// empty list. An Error means the command could not be run at all; a command that ran and failed
// comes back as a Finished with a nonzero status, which callers have to check themselves.
Result<Finished> run_quiet(const std::vector<std::string>& argv) {
  core::ChildCommand command;
  command.program = argv.at(0);
  command.args.assign(argv.begin() + 1, argv.end());
  command.out = core::ChildStream::discard;
  command.err = core::ChildStream::capture;
  auto finished = core::run_child(command);
  if (!finished) return std::move(finished).error().context("run " + argv[0]);
  return Finished{finished->code.value_or(-1), std::move(finished->err)};
}

// Asks about the path itself rather than a link's target, so a unit that is a dangling symlink
// still counts as present. An error while looking it up counts as absent.
bool unit_exists() {
  std::error_code ec;
  (void)fs::symlink_status(systemd_unit_path(), ec);
  return !ec;
}

// Writes the pid in place (the daemon locks this same file once it is up).
Result<void> write_pid_file(std::int32_t pid) {
  auto path = pid_file_path();
  // O_NOFOLLOW makes the open fail when the last path component is a symlink, so the pid is never
  // written through a link into some other file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return os_error(errno).context("write " + path.string());
  std::string text = daemon_fmt("{}\n", pid);
  // Emptying the file first matters when the new pid is shorter: writing "99" and a newline over
  // "12345" would otherwise leave "45" on a second line. A short write counts as a failure too.
  bool ok = ::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return os_error(err).context("write " + path.string());
  return zelk::ok();
}

// Reads the whole config, changes one key and writes everything back, so the other settings
// survive. The home directory has to exist before the atomic write, and the file is written with
// private permissions.
Result<void> write_task_timeout(std::uint64_t secs) {
  auto config = core::read_config_json();
  config["taskTimeoutSec"] = secs;
  if (auto made = core::ensure_zelk_home(); !made) return made;
  auto path = core::zelk_home() / "config.json";
  std::string text = config.dump(2) + "\n";
  if (auto written = write_file_atomic(path, text, FileMode::private_); !written) return written;
  zelk::cli::out_stream() << daemon_fmt("✓ wrote task timeout = {}s to {}\n", secs, path.string());
  return zelk::ok();
}

// How the daemon ended during start-up, as `zelk start` reports it: its exit code (128 plus
// the signal after a signal), or "unknown" when its end could not be read (SIGCHLD ignored:
// the system reaped it). None while it runs.
std::optional<std::string> child_exit(core::process::Process& child) {
  // An engaged result means the child has ended. For example, exit code 3 gives "3", and death by
  // SIGKILL (signal 9) gives "137".
  const auto status = child.try_wait();
  if (!status) return std::nullopt;
  if (*status == core::process::kUnknownStatus) return "unknown";
  return std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status));
}

// Starts `zelk serve` with `args` (its own session, standard input from /dev/null, both
// outputs appended to daemon.log), to go on running after this command ends.
Result<core::process::Process> spawn_serve(const std::vector<std::string>& args) {
  auto exe = current_exe();
  if (!exe) return std::move(exe).error();
  auto log_path = log_file_path();
  // O_APPEND puts each write at the current end of the log, so earlier runs are kept and the two
  // outputs, which share this descriptor, do not overwrite each other.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) return os_error(errno).context("open " + log_path.string());
  core::process::SpawnOptions options;
  options.program = *exe;
  options.args = args;
  options.in = core::process::Stdio::null;
  options.out = options.err = core::process::Stdio::fd;
  options.out_fd = options.err_fd = log_fd;
  // The child leads its own session: a hang-up of this terminal or a Ctrl-C here never
  // reaches it, and a failing setsid fails the spawn.
  options.new_session = true;
  auto spawned = core::process::Process::spawn(options);
  ::close(log_fd);
  // The parent's log descriptor is already closed by now, on success and failure alike; the child
  // writes through its own copy.
  if (!spawned)
    return core::process::without_spawn_prefix(std::move(spawned).error(), *exe)
        .context("spawn zelk serve");
  return spawned;
}

// Writes the pid file and waits up to 20 s for the started daemon's API, telling the user
// how it goes; an error when the daemon ends first.
Result<void> await_start_up(core::process::Process& child, const fs::path& log_path) {
  // The pid is recorded before the wait, so other commands can find the daemon while it is still
  // starting, and after a timeout as well.
  if (auto written = write_pid_file(child.pid()); !written) return written;
  zelk::cli::out_stream() << daemon_fmt("zelk daemon starting (pid={})\n  log:    {}\n",
                                        child.pid(), log_path.string());
  zelk::cli::out_stream().flush();

  const auto port = config_api_port();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // Checked before the deadline, so a daemon that has died is reported as an error even when the
    // time is up. Its pid file goes with it, since the pid no longer names a running daemon.
    if (auto code = child_exit(child)) {
      remove_pid_file();
      zelk::cli::out_stream() << daemon_fmt("  daemon exited during start-up (status {})\n", *code)
                              << daemon_fmt("  see: tail -n 50 {}\n", log_path.string());
      return Error(daemon_fmt("zelk serve exited during start-up with status {}; see {}", *code,
                              log_path.string()));
    }
    // Running out of time is not an error: the process is still alive, so the pid file stays and
    // the user is pointed to the log. The probes below can each take up to 500 ms, so a round may
    // end somewhat past the 20 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      zelk::cli::out_stream() << daemon_fmt("  api not responding within {}ms\n", 20000)
                              << daemon_fmt("  daemon may still be starting; check: tail -f {}\n",
                                            log_path.string());
      return zelk::ok();
    }
    // Either endpoint is enough, but the answer must be a 2xx with a JSON body; /info is asked
    // only when /health gives none.
    if (fetch_daemon_json(port, "/health", 500ms) || fetch_daemon_json(port, "/info", 500ms)) {
      zelk::cli::out_stream() << "  api:    " << base_url(port) << "\n  ready ✓\n";
      return zelk::ok();
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

// Falls back to 7878 when the key is absent, is not an integer or is out of range. The range test
// comes before the narrowing cast, which would otherwise turn 70000 into 4464. A port given as a
// JSON string such as "8080" also gets the default.
std::uint16_t config_api_port() {
  auto config = core::read_config_json();
  auto it = config.find("apiPort");
  if (it != config.end() && it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return 7878;
}

// Folds each kind of failure into nullopt: no client, no answer within the limit, a status outside
// 200 to 299, or a body that is not JSON. Callers therefore cannot tell a refused connection from
// a bad reply.
std::optional<nlohmann::json> fetch_daemon_json(std::uint16_t port, const std::string& path,
                                                std::chrono::milliseconds limit) {
  auto client = http::Client::create(http::ClientOptions{.timeout = limit});
  if (!client) return std::nullopt;
  auto answer = client->get_blocking(base_url(port) + path);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  // The false argument turns off parse exceptions; a malformed body gives a discarded value, which
  // is tested next.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Puts defaults in front of the user's arguments only for options the user did not name. With
// api_port 7878 and {"--api-port=9000"} the result is serve --port 0 --api-port=9000; with no
// arguments it is serve --port 0 --api-port 7878.
std::vector<std::string> child_args(const std::vector<std::string>& serve_args,
                                    std::uint16_t api_port) {
  // Matches both "--port 5" and "--port=5" spellings. Requiring '=' right after the name keeps a
  // longer option that merely begins with the same letters from counting.
  auto names = [&](std::string_view opt) {
    for (const auto& a : serve_args)
      if (a == opt || (a.starts_with(opt) && a.size() > opt.size() && a[opt.size()] == '='))
        return true;
    return false;
  };
  std::vector<std::string> out{"serve"};
  if (!names("--port")) {
    out.push_back("--port");
    out.push_back("0");
  }
  if (!names("--api-port")) {
    out.push_back("--api-port");
    out.push_back(std::to_string(api_port));
  }
  out.insert(out.end(), serve_args.begin(), serve_args.end());
  return out;
}

// Passes args through unchanged, without the defaults of child_args(), so they must already begin
// with the serve subcommand. It writes no pid file and does not wait for the API.
Result<int> spawn_detached(const std::vector<std::string>& args) {
  auto spawned = spawn_serve(args);
  if (!spawned) return std::move(spawned).error();
  return spawned->release();
}

// The timeout is saved first, so the config already holds it whether the daemon is then launched
// by systemd or spawned here. With persist set, the function ends at the unit installation and
// leaves the pid file alone.
Result<void> start(const Start& args) {
  if (auto made = core::ensure_zelk_home(); !made) return made;
  if (args.task_timeout) {
    if (*args.task_timeout == 0)
      return Error(daemon_fmt("--task-timeout must be a positive integer (seconds); got {}", 0));
    if (auto written = write_task_timeout(*args.task_timeout); !written) return written;
  }
  if (args.persist) return install_user_unit();

  // A recorded pid may have been reused by an unrelated process, so only one that is_zelk_daemon()
  // confirms stops a second launch. Otherwise the file is stale and is removed before a new child
  // is spawned.
  if (auto pid = read_daemon_pid()) {
    if (is_zelk_daemon(*pid)) {
      zelk::cli::out_stream() << daemon_fmt(
          "zelk daemon already running (pid={})\n  status:  zelk status\n  stop:    zelk stop\n",
          *pid);
      return zelk::ok();
    }
    remove_pid_file();
    zelk::cli::out_stream() << daemon_fmt("zelk stale pid file (pid={}) cleaned up\n", *pid);
  }

  auto spawned = spawn_serve(child_args(args.serve_args, config_api_port()));
  if (!spawned) return std::move(spawned).error();
  // The result is held rather than returned at once, so that release() below runs after a failed
  // wait as well as a successful one.
  auto started = await_start_up(*spawned, log_file_path());
  // A daemon still running when this command ends, however it ends, is left running.
  spawned->release();
  return started;
}

// Having nothing to stop counts as success, which lets restart() call this without checking first.
// The pid file is removed once the process is seen to be gone, and stays when signalling fails or
// the process survives SIGKILL.
Result<void> stop(const Stop& args) {
  // The unit goes before any signal is sent: with Restart=on-failure, systemd would treat a
  // SIGKILL as a failure and bring the daemon back.
  if (args.unpersist) {
    if (auto removed = remove_user_unit(); !removed) return removed;
  }
  auto pid = read_daemon_pid();
  if (!pid) {
    zelk::cli::out_stream() << "zelk daemon is not running (no pid file)\n";
    return zelk::ok();
  }
  // A pid that is gone, or that now names some other process, is never signalled.
  if (!is_zelk_daemon(*pid)) {
    zelk::cli::out_stream() << daemon_fmt(
        "zelk daemon already stopped (stale pid={}, cleaning up)\n", *pid);
    remove_pid_file();
    return zelk::ok();
  }
  zelk::cli::out_stream() << daemon_fmt("zelk stopping daemon (pid={})...\n", *pid);
  zelk::cli::out_stream().flush();
  if (::kill(*pid, SIGTERM) != 0) {
    auto err = os_error(errno);
    zelk::cli::err_stream() << daemon_fmt("  kill failed: {}\n", err.message());
    return err.context(daemon_fmt("signal pid {}", *pid));
  }
  // Polls every 200 ms, so a daemon that exits early ends the wait early instead of costing the
  // whole grace period.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pid_alive(*pid)) {
      remove_pid_file();
      zelk::cli::out_stream() << "  stopped ✓\n";
      return zelk::ok();
    }
    std::this_thread::sleep_for(200ms);
  }
  zelk::cli::out_stream() << daemon_fmt("  did not exit within {}ms; sending SIGKILL\n",
                                        kStopGrace.count());
  ::kill(*pid, SIGKILL);
  // SIGKILL cannot be caught, but the process does not vanish at once; the pause gives it time to
  // end before the check.
  std::this_thread::sleep_for(300ms);
  if (pid_alive(*pid)) {
    zelk::cli::err_stream() << daemon_fmt("  pid {} still running after SIGKILL\n", *pid);
    return Error(daemon_fmt("could not stop the daemon (pid {})", *pid));
  }
  remove_pid_file();
  zelk::cli::out_stream() << "  killed\n";
  return zelk::ok();
}

// Reports every state, including a stopped daemon or an unreachable API, as success. A stale pid
// file is only mentioned here, not removed.
Result<void> status() {
  auto pid = read_daemon_pid();
  if (!pid) {
    zelk::cli::out_stream() << "zelk daemon: not running\n  start: zelk start\n";
    return zelk::ok();
  }
  if (!is_zelk_daemon(*pid)) {
    zelk::cli::out_stream() << daemon_fmt(
        "zelk daemon: not running (stale pid={})\n  start: zelk start\n", *pid);
    return zelk::ok();
  }
  const auto port = config_api_port();
  auto info = fetch_daemon_json(port, "/info", 500ms);
  if (!info) {
    zelk::cli::out_stream() << daemon_fmt(
                                   "zelk daemon: running (pid={}) but API unreachable on :{}\n",
                                   *pid, port)
                            << daemon_fmt("  log: tail -f {}\n", log_file_path().string());
    return zelk::ok();
  }
  std::size_t total = 0, degraded = 0, evicted = 0;
  // A failed request leaves the counts at 0 and the rest of the report still prints. The list may
  // be the whole reply or sit under its "capabilities" key.
  if (auto caps = fetch_daemon_json(port, "/capabilities", 500ms)) {
    const nlohmann::json* list = nullptr;
    if (caps->is_array())
      list = &*caps;
    else if (caps->is_object() && caps->contains("capabilities") &&
             (*caps)["capabilities"].is_array())
      list = &(*caps)["capabilities"];
    if (list) {
      for (const auto& entry : *list) {
        ++total;
        // The entry is already in the total, so one without a readable state ends up among the
        // available ones.
        if (!entry.is_object() || !entry.contains("state") || !entry["state"].is_string()) continue;
        auto state = entry["state"].get<std::string>();
        if (state == "degraded") ++degraded;
        if (state == "evicted") ++evicted;
      }
    }
  }
  auto text = [&](const char* key) -> std::string {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? it->get<std::string>() : "?";
  };
  // The parser stores non-negative whole numbers as unsigned; a missing key, a negative number or
  // a fraction therefore shows as 0.
  auto count = [&](const char* key) -> std::uint64_t {
    auto it = info->find(key);
    return it != info->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  auto ready = info->find("zelkServiceReady");
  bool service_ready = ready != info->end() && ready->is_boolean() && ready->get<bool>();
  zelk::cli::out_stream() << "zelk daemon: running ✓\n"
                          << daemon_fmt("  pid:               {}\n", *pid)
                          << "  api:               " << base_url(port) << "\n"
                          << daemon_fmt("  peerId:            {}\n", text("peerId"))
                          << daemon_fmt("  service:           {}\n",
                                        service_ready ? "ready" : "not yet probed")
                          << daemon_fmt("  wire protocol:     {}\n", text("wireProtocolVersion"))
                          << daemon_fmt("  agent version:     {}\n", text("agentVersion"))
                          << daemon_fmt("  connected peers:   {}\n", count("connectedPeers"));
  // The available count is what remains: 5 entries with 1 degraded and 1 evicted print as "5 (3
  // available, 1 degraded, 1 evicted)".
  if (degraded == 0 && evicted == 0)
    zelk::cli::out_stream() << daemon_fmt("  capabilities:      {}\n", total);
  else
    zelk::cli::out_stream() << daemon_fmt(
        "  capabilities:      {} ({} available, {} degraded, {} evicted)\n", total,
        total - degraded - evicted, degraded, evicted);
  zelk::cli::out_stream() << daemon_fmt("  total calls:       {}\n", count("totalCalls"));
  // The rate is a fraction, so 0.987 prints as 98.7%. The line is left out when the reply has no
  // such number.
  if (auto rate = info->find("successRate"); rate != info->end() && rate->is_number()) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f", rate->get<double>() * 100.0);
    zelk::cli::out_stream() << daemon_fmt("  success rate:      {}%\n", pct);
  }
  zelk::cli::out_stream() << daemon_fmt("  active tasks:      {}\n", count("activeTasks"))
                          << daemon_fmt("  active sessions:   {}\n", count("activeSessions"));
  if (auto addrs = info->find("multiaddrs");
      addrs != info->end() && addrs->is_array() && !addrs->empty()) {
    zelk::cli::out_stream() << "  listen:\n";
    for (const auto& a : *addrs)
      if (a.is_string()) zelk::cli::out_stream() << daemon_fmt("    {}\n", a.get<std::string>());
  }
  return zelk::ok();
}

Result<void> restart(const Restart& args) {
  if (unit_exists()) {
    // The unit restarts only on failure; a clean stop would leave the daemon down, so the
    // service manager does the whole restart.
    zelk::cli::out_stream()
        << "ℹ service registration detected; supervisor will restart the daemon\n";
    auto ran = run_quiet({"systemctl", "--user", "restart", "zelk.service"});
    if (!ran) return std::move(ran).error();
    if (ran->status != 0) return Error("systemctl --user restart zelk failed: " + ran->err);
    return zelk::ok();
  }
  if (auto stopped = stop(Stop{}); !stopped) return stopped;
  std::this_thread::sleep_for(400ms);
  // The false is the persist field, so this path never installs a unit. The initialiser is
  // positional and depends on the field order of Start.
  return start(Start{args.task_timeout, false, args.serve_args});
}

// With HOME unset the path becomes /.config/systemd/user/zelk.service.
fs::path systemd_unit_path() {
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path("/");
  return base / ".config/systemd/user" / "zelk.service";
}

// Only builds the text and touches no files. An exe of /opt/zelk and port 7878 give the line
// "ExecStart=/opt/zelk serve --api-port 7878", so a later change of apiPort in the config reaches
// the unit only when it is written again.
std::string unit_text(const std::string& search_path, const std::string& exe,
                      std::uint16_t api_port, const std::string& working_dir) {
  return daemon_fmt(
      "[Unit]\n"
      "Description=zelk P2P daemon (alpha.45 --persist)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=\"PATH={}\"\n"
      "ExecStart={} serve --api-port {}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "WorkingDirectory={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      search_path, exe, api_port, working_dir);
}

// The order matters: the unit file has to be on disk before daemon-reload makes systemd read it,
// and only then can enable find it. The --now flag also starts the service straight away.
Result<void> install_user_unit() {
  const auto port = config_api_port();
  auto exe = current_exe();
  if (!exe) return std::move(exe).error().context("locate zelk binary");
  auto work = identity::zelk_dir();
  std::error_code ec;
  fs::create_directories(work, ec);
  // Copies the caller's PATH into the unit, because a service started by systemd does not go
  // through the user's shell set-up.
  const char* path_env = std::getenv("PATH");
  std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  auto unit = systemd_unit_path();
  fs::create_directories(unit.parent_path(), ec);
  if (ec) return Error(ec.message());
  auto written = write_file_atomic(unit, unit_text(search, *exe, port, work.string()));
  if (!written) return std::move(written).error().context("write " + unit.string());
  zelk::cli::out_stream() << daemon_fmt("✓ wrote systemd user unit: {}\n", unit.string());

  auto reload = run_quiet({"systemctl", "--user", "daemon-reload"});
  if (!reload) return std::move(reload).error();
  if (reload->status != 0) return Error("systemctl --user daemon-reload failed: " + reload->err);
  auto enable = run_quiet({"systemctl", "--user", "enable", "--now", "zelk.service"});
  if (!enable) return std::move(enable).error();
  if (enable->status != 0)
    return Error("systemctl --user enable --now zelk failed: " + enable->err +
                 "\nhint: user systemd may not be running; try `loginctl enable-linger "
                 "\"$USER\"` first.");
  zelk::cli::out_stream() << "✓ systemctl --user enable --now zelk ok\n"
                          << "  daemon will auto-start at login and survive crashes\n"
                          << "  to survive logout too: loginctl enable-linger \"$USER\"\n"
                          << "  uninstall: zelk stop --unpersist\n";
  return zelk::ok();
}

// Disables and stops the service while the unit file still exists, then deletes the file and
// reloads so that systemd forgets it. Both systemctl results are ignored, so the file is removed
// even where no user service manager is running; a missing unit counts as success.
Result<void> remove_user_unit() {
  auto unit = systemd_unit_path();
  if (!unit_exists()) {
    zelk::cli::out_stream() << daemon_fmt("ℹ no systemd unit at {}\n", unit.string());
    return zelk::ok();
  }
  (void)run_quiet({"systemctl", "--user", "disable", "--now", "zelk.service"});
  std::error_code ec;
  fs::remove(unit, ec);
  if (ec) return Error(ec.message()).context("remove " + unit.string());
  (void)run_quiet({"systemctl", "--user", "daemon-reload"});
  zelk::cli::out_stream() << daemon_fmt("✓ removed systemd unit: {}\n", unit.string());
  return zelk::ok();
}

}  // namespace zelk::cmds::daemon
