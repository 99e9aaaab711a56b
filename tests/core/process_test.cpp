/*
 * Starts real shell children and checks how they are set up, fed, signalled, waited for and let
 * go. Most cases build their options with sh() and then either call run, which collects output and
 * status in one go, or hold a Process whose scope decides when the child is dropped. Process ids
 * and /proc tell whether a child outlived that scope. The later cases deal with wait statuses,
 * above all the one reported when the child's end could not be read.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace zelk::core::process {
namespace {

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Whether a process is gone (or only left as a zombie of someone else).
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one to look for. In "12 (sh) Z" it is at index 6 and the state letter at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_gone(int pid) {
  // Polls for about two seconds at most: 200 rounds of 10 ms.
  for (int i = 0; i < 200; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, ClearedEnvironmentHoldsExactlyTheGivenPairsLaterOnesWinning) {
  SpawnOptions o;
  o.program = "env";
  o.env = std::vector<std::pair<std::string, std::string>>{
      {"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"B", "2"}, {"A", "3"}};
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message();
  // The repeated A keeps its first place in the order but takes its last value, 3.
  EXPECT_EQ(r->out, "PATH=/usr/bin:/bin\nA=3\nB=2\n");
  EXPECT_EQ(exit_code(r->status), 0);
}

TEST(Process, WorkingDirectorySessionAndLimitsAreSetBeforeExec) {
  test::TempDir dir;
  SpawnOptions o = sh(
      "pwd; ps -o sid= -p $$; echo $$; grep -E 'Max (cpu time|address space)' /proc/self/limits");
  o.cwd = dir.path();
  o.new_session = true;
  o.cpu_limit_secs = 7;
  o.address_space_bytes = 1ull << 32;
  // The limits are read by grep, a child of the shell, which inherits them. The kernel lists cpu
  // time before address space, so the lines can be read in a fixed order.
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message();
  std::istringstream lines(r->out);
  std::string pwd, sid, pid, cpu, as;
  std::getline(lines, pwd);
  std::getline(lines, sid);
  std::getline(lines, pid);
  std::getline(lines, cpu);
  std::getline(lines, as);
  // Both sides are resolved, since the temporary directory may be reached through a symbolic link.
  EXPECT_EQ(std::filesystem::canonical(pwd), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(std::stoi(sid), std::stoi(pid)) << "the child leads its own session";
  // The two columns are the soft and the hard limit, both expected to be 7.
  EXPECT_NE(cpu.find("7                    7                    seconds"), std::string::npos)
      << cpu;
  EXPECT_NE(as.find("4294967296"), std::string::npos) << as;
}

TEST(Process, FailuresToStartNameTheCause) {
  struct Case {
    SpawnOptions options;
    std::string expected;
  };
  SpawnOptions missing;
  missing.program = "no-such-program-zelk";
  SpawnOptions bad_dir = sh("true");
  bad_dir.cwd = "/nonexistent/zelk";
  for (const auto& c : {Case{missing, "spawn no-such-program-zelk: No such file or directory"},
                        Case{bad_dir, "spawn /bin/sh: chdir: No such file or directory"}}) {
    // A failure in the child before or at exec comes back as an error of spawn, not as an exit
    // status. The "chdir:" part tells a bad directory from a missing program.
    auto p = Process::spawn(c.options);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.expected);
  }
}

TEST(Process, RunFeedsLargeInputWhileDrainingBothOutputs) {
  // 4 MiB is far more than a pipe holds by default. If all input were written before any output
  // was read, cat would block on its full output and both sides would wait forever.
  const std::string input(4 << 20, 'x');
  auto r = run(sh("cat; head -c 300000 /dev/zero >&2"), input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, DroppingAGroupLeaderKillsTheWholeGroupAndReapsIt) {
  // An ignored signal stays ignored in children, so neither the shell nor the sleep ends on
  // SIGTERM; it takes a stronger signal. The shell prints the sleep's pid and then waits, which
  // keeps both alive until the drop.
  SpawnOptions o = sh("trap '' TERM; sleep 30 & echo $!; wait");
  o.out = Stdio::pipe;
  o.new_session = true;
  int leader = 0, grandchild = 0;
  {
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    leader = p->pid();
    // The descriptor now belongs to the test, which closes it after reading one line.
    const int fd = p->take_stdout();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    grandchild = std::stoi(line);
  }
  // The leader is checked once, since dropping its Process must already have reaped it. The
  // grandchild is reaped by some other process, so it gets time to vanish.
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Process, SignalsReachTheGroupOnlyWhenTheChildLeadsOne) {
  SpawnOptions o = sh("sleep 30");
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->pgid());
  EXPECT_FALSE(p->try_wait());
  // Without a group of its own the child is still reached by this call: the wait below reports
  // death by signal rather than the end of a 30 second sleep.
  p->signal_group(SIGTERM);
  const int st = p->wait();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(exit_code(st), -1);
  EXPECT_TRUE(p->signal(SIGKILL)) << "nothing is signalled once reaped";
}

// A log file that held a line already, opened for appending, and a script whose standard
// input reads /dev/null and whose two outputs both go to the log.
struct AppendedLog {
  AppendedLog() {
    std::ofstream(path) << "before\n";
    // O_APPEND puts each write at the current end of the file, so the child and the caller do not
    // overwrite each other. O_CLOEXEC keeps this extra descriptor from surviving exec in the
    // child.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ~AppendedLog() {
    if (fd >= 0) ::close(fd);
  }
  SpawnOptions script(const std::string& text) const {
    SpawnOptions o = sh(text);
    o.in = Stdio::null;
    o.out = o.err = Stdio::fd;
    o.out_fd = o.err_fd = fd;
    return o;
  }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream read;
    read << in.rdbuf();
    return read.str();
  }
  test::TempDir dir;
  std::filesystem::path path = dir / "child.log";
  int fd = -1;
};

// What the child writes lands after what the file held, the caller's descriptor stays usable,
// and no descriptor but the three streams reaches the child.
TEST(Process, StreamsGoToTheCallersDescriptorAndNothingElseLeaks) {
  AppendedLog log;
  // Also catches a failed open, which leaves -1, and rules out a log that sits on one of the
  // standard stream numbers.
  ASSERT_GE(log.fd, 3);
  auto p =
      Process::spawn(log.script("echo out; echo err >&2; readlink /proc/$$/fd/0; ls /proc/$$/fd"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->take_stdout(), -1) << "no pipe for a stream sent to a descriptor";
  EXPECT_EQ(exit_code(p->wait()), 0);
  ASSERT_EQ(::write(log.fd, "caller\n", 7), 7) << "the caller keeps its descriptor";
  EXPECT_EQ(log.text(), "before\nout\nerr\n/dev/null\n0\n1\n2\ncaller\n");
}

TEST(Process, AReleasedChildRunsOnAfterItsProcessIsDropped) {
  AppendedLog log;
  ASSERT_GE(log.fd, 3);
  // It writes only once its Process is long gone, then lives on.
  SpawnOptions o = log.script("sleep 0.3; echo later; exec sleep 30");
  // The child leads its own group, the case in which dropping an unreleased Process kills
  // everything in it.
  o.new_session = true;
  int pid = 0;
  {
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    pid = p->pid();
    EXPECT_EQ(p->release(), pid);
    EXPECT_FALSE(p->try_wait()) << "a released child is no longer watched";
  }
  EXPECT_FALSE(gone(pid)) << "dropping a released child leaves it running";
  // Waits up to about five seconds for the line, far longer than the script's 0.3 second sleep.
  for (int i = 0; i < 500 && log.text() != "before\nlater\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.text(), "before\nlater\n");
  EXPECT_FALSE(gone(pid));
  ::kill(pid, SIGKILL);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid) << "still this process's child to reap";
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Process, StatusWordingNamesTheExitTheSignalOrAnUnreadableEnd) {
  struct Case {
    int status;
    std::string expected;
  };
  auto ended = [](const std::string& script) {
    auto r = run(sh(script));
    // 0x7f00 is the wait status of an exit with code 127, so a run that failed to start matches
    // none of the expected wordings.
    return r ? r->status : 0x7f00;
  };
  // The real-time signal's status is put together by hand; such a signal has no name to show, so
  // the number stands alone.
  for (const auto& c :
       {Case{ended("exit 0"), "exit status: 0"}, Case{ended("exit 3"), "exit status: 3"},
        Case{ended("kill -KILL $$"), "signal: 9 (SIGKILL)"},
        Case{W_EXITCODE(0, SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2)},
        Case{kUnknownStatus, "exit status: could not be read"}})
    EXPECT_EQ(status_wording(c.status), c.expected) << c.status;
}

// Something else reaped the child (here a plain waitpid; the kernel does it when SIGCHLD is
// ignored): its end cannot be read, and it must not pass for a clean exit.
TEST(Process, AChildReapedElsewhereEndsUnknownNotAsACleanExit) {
  for (const bool blocking : {false, true}) {
    auto p = Process::spawn(sh("exit 0"));
    ASSERT_TRUE(p) << p.error().message();
    int raw = 0;
    // This blocks until the child has ended, so try_wait below cannot simply find it still
    // running.
    ASSERT_EQ(::waitpid(p->pid(), &raw, 0), p->pid());
    const int st = blocking ? p->wait() : p->try_wait().value_or(0x7f00);
    EXPECT_EQ(st, kUnknownStatus) << (blocking ? "wait" : "try_wait");
    EXPECT_FALSE(WIFEXITED(st));
    EXPECT_FALSE(WIFSIGNALED(st));
    EXPECT_EQ(exit_code(st), -1);
    EXPECT_EQ(p->status(), kUnknownStatus);
  }
}

// A failed expectation in the forked child would not reach the parent, so the verdict travels as
// its exit code: 0 only if run reports the unknown status without a timeout and run_child shows no
// success, code or signal. _Exit leaves without running exit handlers inherited from the test
// program.
TEST(Process, WithSigchldIgnoredNoRunLooksLikeACleanExit) {
  // In a child process, so that the disposition does not outlive the test.
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        auto ran = run(sh("exit 0"));
        auto child = run_child(ChildCommand{.program = "true"});
        const bool unknown = ran && ran->status == kUnknownStatus && !ran->timed_out && child &&
                             !child->success() && !child->code && child->signal == 0;
        std::_Exit(unknown ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::core::process
