// `zelk start`, `status`, `stop` and `restart` driving a detached daemon through daemon.pid
// and daemon.log, the per-user service unit of `start --persist`, and the daemon's own
// signal handling: each test runs the real binary with a temporary HOME and free ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;

// Signal 0 delivers nothing and only asks whether the process can be signalled. A child that has
// ended but was not yet waited for still counts as alive.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// A state directory whose config.json points the commands at a free API port.
struct ControlHome {
  // The port member is initialised before this body runs, so the configuration is on disk before
  // the first command starts.
  ControlHome() {
    fs::create_directories(home.path() / ".zelk");
    std::ofstream(home.path() / ".zelk" / "config.json") << nlohmann::json{{"apiPort", port}};
  }
  // Runs before the members are destroyed, so the pid file can still be read. The test for a
  // positive pid matters because kill treats 0 and negative numbers as process groups, and 0 would
  // hit the test runner's own group.
  ~ControlHome() {
    // Whatever a failed test left behind is stopped.
    if (pid_t p = pid(); p > 0 && p != other_) ::kill(p, SIGKILL);
  }
  test::ProcessOutput zelk(const std::vector<std::string>& args) {
    return run_zelk(home.path(), args, {}, 90);
  }
  // stoi stops at the newline after the number and throws on text without one, which becomes -1.
  // Callers test for a value above 0.
  pid_t pid() const {
    auto text = slurp(home.path() / ".zelk" / "daemon.pid");
    try {
      return std::stoi(text);
    } catch (...) {
      return -1;
    }
  }
  pid_t other_ = -1;
  test::TempDir home;
  std::uint16_t port = free_port();
};

// One daemon is taken through its whole life. The steps build on each other: first and second are
// the pids before and after the restart, and later messages are compared with them.
TEST(DaemonControl, StartStatusStopRestart) {
  ControlHome h;
  auto status = h.zelk({"status"});
  // A daemon that is not running is an answer and not an error, so the exit code is 0.
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "zelk daemon: not running\n  start: zelk start\n");

  auto started = h.zelk({"start", "--no-announce"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("zelk daemon starting (pid="), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("  ready ✓\n"), std::string::npos) << started.out;
  // start returns only once the daemon is ready, so the pid file can be read straight away.
  pid_t first = h.pid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(alive(first));
  EXPECT_NE(slurp(h.home.path() / ".zelk" / "daemon.log").find("peer "), std::string::npos);

  // A second start changes nothing: it reports the running pid and succeeds.
  auto again = h.zelk({"start"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "zelk daemon already running (pid=" + std::to_string(first) +
                           ")\n  status:  zelk status\n  stop:    zelk stop\n");

  status = h.zelk({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find(
                "zelk daemon: running ✓\n  pid:               " + std::to_string(first) + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  wire protocol:     1.0.0\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  api:               http://127.0.0.1:" + std::to_string(h.port)),
            std::string::npos);

  auto restarted = h.zelk({"restart", "--no-announce"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  EXPECT_NE(restarted.out.find("  stopped ✓\n"), std::string::npos) << restarted.out;
  EXPECT_NE(restarted.out.find("  ready ✓\n"), std::string::npos) << restarted.out;
  pid_t second = h.pid();
  EXPECT_NE(second, first);
  // The old process has to be gone when restart returns, otherwise two daemons could overlap on
  // one state directory.
  EXPECT_FALSE(alive(first));

  auto stopped = h.zelk({"stop"});
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out,
            "zelk stopping daemon (pid=" + std::to_string(second) + ")...\n  stopped ✓\n");
  EXPECT_FALSE(alive(second));
  // A clean stop also removes the pid file, which is why the next stop reports that there is none.
  EXPECT_FALSE(fs::exists(h.home.path() / ".zelk" / "daemon.pid"));
  EXPECT_EQ(h.zelk({"stop"}).out, "zelk daemon is not running (no pid file)\n");
}

TEST(DaemonControl, StalePidsAreNeverSignalled) {
  ControlHome h;
  // A live process that is no zelk daemon: stop and status call the file stale and leave the
  // process alone.
  pid_t other = ::fork();
  // The child becomes sleep and keeps the pid that fork returned. _exit ends it if exec fails,
  // without running the test program's exit handlers in the copy.
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // The pid is real and alive, so a check for existence alone would take it for the daemon.
  std::ofstream(h.home.path() / ".zelk" / "daemon.pid") << other << "\n";
  auto status = h.zelk({"status"});
  EXPECT_EQ(status.out, "zelk daemon: not running (stale pid=" + std::to_string(other) +
                            ")\n  start: zelk start\n");
  auto stop = h.zelk({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out,
            "zelk daemon already stopped (stale pid=" + std::to_string(other) + ", cleaning up)\n");
  // The point of the test: the stranger survived both commands. It is then killed and waited for
  // so that no process is left behind.
  EXPECT_TRUE(alive(other));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // None of these texts names a process. 0 and -4 do parse as numbers, but passed to kill they
  // would address whole process groups, so they count as no pid file at all.
  for (const char* text : {"0", "-4", "abc", "  "}) {
    std::ofstream(h.home.path() / ".zelk" / "daemon.pid") << text;
    EXPECT_EQ(h.zelk({"stop"}).out, "zelk daemon is not running (no pid file)\n") << text;
    EXPECT_EQ(h.zelk({"status"}).out, "zelk daemon: not running\n  start: zelk start\n") << text;
  }
}

TEST(DaemonControl, StartFailsWhenTheDaemonDies) {
  ControlHome h;
  // The address is read by the daemon and not by start, so the mistake only shows as the child
  // ending while start is still waiting for it.
  auto bad = h.zelk({"start", "--bootstrap", "not-a-multiaddr"});
  EXPECT_NE(bad.exit_code, 0) << bad.out;
  EXPECT_NE(bad.out.find("daemon exited during start-up"), std::string::npos) << bad.out;
  // start reports just that the daemon died. The reason is in the log, so both have to be present.
  EXPECT_NE(slurp(h.home.path() / ".zelk" / "daemon.log").find("parse bootstrap multiaddrs"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(h.home.path() / ".zelk" / "daemon.pid"));

  // Zero is refused by start itself, and the message goes to standard error.
  auto zero = h.zelk({"start", "--task-timeout", "0"});
  EXPECT_NE(zero.exit_code, 0);
  EXPECT_NE(zero.err.find("--task-timeout must be a positive integer (seconds); got 0"),
            std::string::npos)
      << zero.err;
}

// With SIGCHLD ignored (inherited from whatever started `zelk start`) the system reaps the
// dying daemon and its end cannot be read: start still reports the death instead of waiting out
// its 20 s for an API that never comes and calling that a success.
TEST(DaemonControl, StartSeesTheDaemonDieWhenSigchldIsIgnored) {
  ControlHome h;
  // The list opens with the environment settings for env, and the command to run is appended
  // behind them.
  auto args = base_env(h.home.path());
  // Bounded like every other zelk run here; env(1) then sets the disposition zelk inherits.
  args.insert(args.end(),
              {"/usr/bin/timeout", "-k", "5", "90", "/usr/bin/env", "--ignore-signal=CHLD",
               test::zelk_binary(), "start", "--bootstrap", "not-a-multiaddr"});
  auto bad = test::run_process("/usr/bin/env", args);
  EXPECT_NE(bad.exit_code, 0) << bad.out << bad.err;
  // With the child already reaped by the system there is no exit code to show, so the text says
  // unknown instead of giving a number.
  EXPECT_NE(bad.out.find("  daemon exited during start-up (status unknown)\n"), std::string::npos)
      << bad.out;
  EXPECT_NE(bad.err.find("zelk serve exited during start-up with status unknown; see "),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(h.home.path() / ".zelk" / "daemon.pid"));
}

// A fake systemctl on PATH records the commands the unit installation issues.
TEST(DaemonControl, PersistWritesAVerifiedUnit) {
  ControlHome h;
  auto bin = h.home.path() / "bin";
  fs::create_directories(bin);
  auto log = h.home.path() / "systemctl.log";
  {
    std::ofstream fake(bin / "systemctl");
    // Each call appends its arguments as one line and succeeds, so the log shows which commands
    // were issued and in what order.
    fake << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\nexit 0\n";
  }
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  // The fake's directory comes first, so it is found ahead of any real systemctl, and the usual
  // directories remain for other programs.
  std::string path = bin.string() + ":/usr/bin:/bin";
  auto persisted =
      run_zelk(h.home.path(), {"start", "--persist", "--task-timeout", "600"}, {"PATH=" + path});
  ASSERT_EQ(persisted.exit_code, 0) << persisted.out << persisted.err;
  auto unit = h.home.path() / ".config/systemd/user/zelk.service";
  EXPECT_NE(persisted.out.find("✓ wrote systemd user unit: " + unit.string()), std::string::npos);
  // The reload has to come first, since the service manager must have read the new unit before it
  // can enable it.
  EXPECT_EQ(slurp(log), "--user daemon-reload\n--user enable --now zelk.service\n");
  auto text = slurp(unit);
  // The command line in the unit holds the port but not the timeout of 600. That goes into
  // config.json, as the check further down shows.
  EXPECT_NE(text.find("ExecStart=" + test::zelk_binary() + " serve --api-port " +
                      std::to_string(h.port) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"PATH=" + path + "\"\n"), std::string::npos);
  auto config = nlohmann::json::parse(slurp(h.home.path() / ".zelk" / "config.json"));
  EXPECT_EQ(config["taskTimeoutSec"], 600);
  // Storing the timeout keeps the key that was already in the file, so the configuration is
  // updated and not replaced.
  EXPECT_EQ(config["apiPort"], h.port);

  // The real systemd-analyze judges the unit here, which catches syntax that comparing strings
  // would miss.
  auto verify = test::run_process("/usr/bin/env", {"HOME=" + h.home.path().string(),
                                                   "systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // Restart goes through the service manager while the unit exists.
  fs::remove(log);
  auto restart = run_zelk(h.home.path(), {"restart"}, {"PATH=" + path});
  EXPECT_EQ(restart.exit_code, 0) << restart.err;
  EXPECT_EQ(slurp(log), "--user restart zelk.service\n");

  // The fake only appends, so the log is removed before each step to leave just that step's
  // commands.
  fs::remove(log);
  auto unpersist = run_zelk(h.home.path(), {"stop", "--unpersist"}, {"PATH=" + path});
  EXPECT_EQ(unpersist.exit_code, 0) << unpersist.err;
  // Disabling comes before the reload, so the service is stopped by name while its unit is still
  // known.
  EXPECT_EQ(slurp(log), "--user disable --now zelk.service\n--user daemon-reload\n");
  EXPECT_FALSE(fs::exists(unit));

  // A failing service manager fails the command.
  {
    // Rewriting the file keeps its execute permission, so no second call to permissions is needed.
    std::ofstream fake(bin / "systemctl");
    fake << "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n";
  }
  auto failed = run_zelk(h.home.path(), {"start", "--persist"}, {"PATH=" + path});
  EXPECT_NE(failed.exit_code, 0);
  // The first systemctl call fails, so the message names daemon-reload and passes on what
  // systemctl printed.
  EXPECT_NE(failed.err.find("systemctl --user daemon-reload failed: Failed to connect to bus"),
            std::string::npos)
      << failed.err;
}

TEST(DaemonSignals, SigtermAndSigintDrainAndExitCleanly) {
  // Each signal gets a fresh daemon, as the first one has ended by the time the second is tried.
  for (int signo : {SIGTERM, SIGINT}) {
    Daemon d;
    auto pid_file = d.state_dir() / "daemon.pid";
    EXPECT_EQ(slurp(pid_file), std::to_string(d.child().pid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((d.state_dir() / "node-key.json").c_str(), &st), 0);
    // The node key has the same owner-only mode as the admin token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    d.child().signal(signo);
    // wait gives an empty result when the 15 seconds run out, which the fatal check turns into a
    // clear message before the code is read.
    auto code = d.child().wait(15s);
    ASSERT_TRUE(code) << "daemon still running after the signal";
    // Exit code 0 shows that the signal was handled. The default action would have killed the
    // process instead.
    EXPECT_EQ(*code, 0);
    auto err = d.child().err();
    EXPECT_NE(err.find(signo == SIGTERM ? "[serve] SIGTERM — closing :7878 listener"
                                        : "[serve] SIGINT — closing :7878 listener"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[serve] all in-flight calls finished"), std::string::npos);
    EXPECT_FALSE(fs::exists(pid_file));
  }
}

TEST(DaemonSignals, SecondDaemonOnTheSameStateDirectoryIsRefused) {
  Daemon d;
  // A different port rules out a clash on the listener, so the shared state directory is the only
  // reason left for the refusal.
  auto port = free_port();
  auto second =
      run_zelk(d.home(), {"serve", "--api-port", std::to_string(port), "--no-announce"}, {}, 30);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("held by another running daemon (pid " +
                            std::to_string(d.child().pid()) + ")"),
            std::string::npos)
      << second.err;
  // The refused daemon must leave the pid file alone, otherwise stop would lose track of the one
  // that is running.
  EXPECT_EQ(slurp(d.state_dir() / "daemon.pid"), std::to_string(d.child().pid()) + "\n");
}

}  // namespace
}  // namespace zelk::daemon_test
