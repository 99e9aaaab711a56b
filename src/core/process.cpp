/*
 * Starts child processes with fork and execve, feeds and drains their pipes, and reaps them.
 * Process::spawn prepares strings and pipes in the parent, then learns through a close-on-exec
 * status pipe whether the child reached its program: end of file means it did, a message tells
 * which step failed. The resulting Process holds the pid and the pipe ends, and its stored wait
 * status keeps later waits and signals off a pid the system may have reused. run and run_child
 * poll the pipes until they close, then wait; only run feeds input and keeps a deadline.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace zelk::core::process {
namespace {

// What the child reports through the status pipe when its set-up fails before exec.
enum SetupStage : int {
  stage_session = 1,
  stage_cpu,
  stage_as,
  stage_chdir,
  stage_stdio,
  // The one stage spawn leaves out of its message, so a failed exec reads as the system's error
  // text alone.
  stage_exec
};

const char* stage_text(int stage) {
  switch (stage) {
    case stage_session:
      return "setsid";
    case stage_cpu:
      return "setrlimit RLIMIT_CPU";
    case stage_as:
      return "setrlimit RLIMIT_AS";
    case stage_chdir:
      return "chdir";
    case stage_stdio:
      return "standard streams";
    default:
      return "exec";
  }
}

// The regular-file test is needed because a searchable directory also passes X_OK.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolve_program(const SpawnOptions& o) {
  // Returned unchecked: a missing file shows up later as the child's exec failure, and a relative
  // path is resolved after the child's chdir.
  if (o.program.find('/') != std::string::npos) return o.program;
  std::optional<std::string> path;
  if (o.env) {
    for (const auto& [k, v] : *o.env)
      if (k == "PATH") path = v;
  }
  if (!path) {
    const char* p = std::getenv("PATH");
    path = p ? std::string(p) : std::string("/usr/local/bin:/usr/bin:/bin");
  }
  std::size_t start = 0;
  // The bound includes size() so that an empty last entry counts: "/a:" gives "/a", then at start
  // 3 an empty entry, which tries the bare name in the current directory.
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    std::string candidate = dir.empty() ? o.program : dir + "/" + o.program;
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Read end first, write end second; -1 marks an end that is not open, which lets clean-up run over
// pipes that were never made.
struct PipePair {
  int fd[2] = {-1, -1};
};

// Resetting to -1 makes a second call harmless, where closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void child_fail(int status_fd, int stage) {
  // errno is copied before write can change it. Both ints go in one small write, which a pipe
  // delivers whole, so the parent can tell a report by its length.
  int msg[2] = {stage, errno};
  ssize_t ignored = ::write(status_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string status_wording(int status) {
  if (status == kUnknownStatus) return "exit status: could not be read";
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    // A signal without an abbreviation is shown by its number alone.
    return "signal: " + std::to_string(sig) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
  }
  return "wait status " + std::to_string(status);
}

Error without_spawn_prefix(Error spawn_error, const std::string& program) {
  std::string text = spawn_error.message();
  // For program "git", "spawn git: chdir: Permission denied" becomes "chdir: Permission denied"; a
  // text without the prefix comes back unchanged.
  const std::string prefix = "spawn " + program + ": ";
  if (!text.starts_with(prefix)) return spawn_error;
  text.erase(0, prefix.size());
  return Error(std::move(text), spawn_error.code());
}

Result<Process> Process::spawn(const SpawnOptions& o) {
  const auto resolved = resolve_program(o);
  if (!resolved) return Error("spawn " + o.program + ": " + std::strerror(ENOENT));

  // Argument, environment and directory strings are built before fork, since allocating in the
  // child could deadlock on a lock another thread held.
  std::vector<std::string> argv_s{o.program};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s is complete, because growing it could move the strings they
  // point into.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  if (o.env) {
    // Cleared, then set in order; a later pair of a name wins in the earlier one's place.
    for (const auto& [k, v] : *o.env) {
      std::string entry = k + "=" + v;
      bool replaced = false;
      for (auto& e : env_s) {
        // The "=" is part of the comparison, so setting A does not replace an entry AB=1.
        if (e.compare(0, k.size() + 1, k + "=") == 0) {
          e = entry;
          replaced = true;
          break;
        }
      }
      if (!replaced) env_s.push_back(std::move(entry));
    }
  } else {
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = o.cwd ? o.cwd->string() : std::string();

  PipePair in, out, err, status;
  auto close_all = [&] {
    for (PipePair* p : {&in, &out, &err, &status}) {
      close_fd(p->fd[0]);
      close_fd(p->fd[1]);
    }
  };
  // Close-on-exec is set as the pipe is made, so a child forked by another thread at that moment
  // does not keep an end open past its exec.
  auto make_pipe = [&](PipePair& p) { return ::pipe2(p.fd, O_CLOEXEC) == 0; };
  if (!make_pipe(status) || (o.in == Stdio::pipe && !make_pipe(in)) ||
      (o.out == Stdio::pipe && !make_pipe(out)) || (o.err == Stdio::pipe && !make_pipe(err))) {
    // Saved first, because the closes may overwrite errno.
    const int e = errno;
    close_all();
    return Error(std::string("spawn ") + o.program + ": pipe: " + std::strerror(e));
  }
  // One read-write descriptor serves input and outputs alike. If the open fails, the child's dup2
  // fails on -1 and is reported as "standard streams".
  const int null_fd = (o.in == Stdio::null || o.out == Stdio::null || o.err == Stdio::null)
                          ? ::open("/dev/null", O_RDWR | O_CLOEXEC)
                          : -1;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    if (null_fd >= 0) ::close(null_fd);
    return Error(std::string("spawn ") + o.program + ": fork: " + std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // A blocked signal stays blocked and an ignored one stays ignored across exec, so the mask and
    // the handlers are both reset here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    if (o.new_session && ::setsid() < 0) child_fail(status.fd[1], stage_session);
    if (o.cpu_limit_secs) {
      // With the hard limit equal to the soft one, an unprivileged child cannot raise its limit
      // again.
      struct rlimit rl {
        static_cast<rlim_t>(*o.cpu_limit_secs), static_cast<rlim_t>(*o.cpu_limit_secs)
      };
      if (::setrlimit(RLIMIT_CPU, &rl) != 0) child_fail(status.fd[1], stage_cpu);
    }
    if (o.address_space_bytes) {
      struct rlimit rl {
        static_cast<rlim_t>(*o.address_space_bytes), static_cast<rlim_t>(*o.address_space_bytes)
      };
      if (::setrlimit(RLIMIT_AS, &rl) != 0) child_fail(status.fd[1], stage_as);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(status.fd[1], stage_chdir);
    // The copy dup2 makes has no close-on-exec flag, so it survives exec while the original
    // descriptor closes.
    auto setup = [&](Stdio mode, int pipe_end, int own_fd, int target) {
      if (mode == Stdio::pipe) return ::dup2(pipe_end, target) >= 0;
      if (mode == Stdio::null) return ::dup2(null_fd, target) >= 0;
      if (mode == Stdio::fd) return ::dup2(own_fd, target) >= 0;
      return true;
    };
    if (!setup(o.in, in.fd[0], o.in_fd, 0) || !setup(o.out, out.fd[1], o.out_fd, 1) ||
        !setup(o.err, err.fd[1], o.err_fd, 2))
      child_fail(status.fd[1], stage_stdio);
    // Descriptors the program opened without close-on-exec stay out of the child.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(resolved->c_str(), argv.data(), envp.data());
    // Reached only when execve has failed. The status pipe is still open then, because close_range
    // was asked to mark descriptors, not to close them.
    child_fail(status.fd[1], stage_exec);
  }

  if (null_fd >= 0) ::close(null_fd);
  // The parent must drop its copy of the write end, or the read below would never see end of file;
  // the same holds for readers of the child's outputs.
  close_fd(status.fd[1]);
  close_fd(in.fd[0]);
  close_fd(out.fd[1]);
  close_fd(err.fd[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    // Blocks until the child execs (0 bytes) or reports a failed step (both ints).
    n = ::read(status.fd[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  close_fd(status.fd[0]);

  Process p;
  p.pid_ = pid;
  p.leads_group_ = o.new_session;
  p.in_ = in.fd[1];
  p.out_ = out.fd[0];
  p.err_ = err.fd[0];
  if (n == static_cast<ssize_t>(sizeof msg)) {
    // The child is exiting after its report; waiting here leaves no zombie and keeps the
    // destructor from signalling it.
    p.wait();
    p.close_pipes();
    std::string text = std::string("spawn ") + o.program + ": ";
    if (msg[0] != stage_exec) text += std::string(stage_text(msg[0])) + ": ";
    return Error(text + std::strerror(msg[1]));
  }
  return p;
}

// The source's pid and descriptors become -1, so its destructor neither kills the child nor closes
// the pipes.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far (killed and reaped unless already done) before taking over the
    // other. The move constructor cannot throw, so the object is never left destroyed.
    this->~Process();
    new (this) Process(std::move(other));
  }
  return *this;
}

Process::~Process() {
  close_pipes();
  if (pid_ <= 0 || status_) return;
  // The kill comes before the wait, which could otherwise block for as long as the child runs.
  signal_group(SIGKILL);
  wait();
}

void Process::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

std::optional<int> Process::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
  } else if (r < 0 && errno != EINTR) {
    status_ = kUnknownStatus;  // reaped elsewhere: nothing left to wait for
  }
  return status_;
}

int Process::wait() {
  // An object that was released or moved from has no child to wait for and gives 0 if it holds no
  // status.
  if (status_ || pid_ <= 0) return status_.value_or(0);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? st : kUnknownStatus;
  return *status_;
}

Result<void> Process::signal(int signo) {
  // The pid test matters as much as the status: kill with -1 would signal every process the caller
  // may signal.
  if (status_ || pid_ <= 0) return ok();
  if (::kill(pid_, signo) != 0) return Error(std::string("kill: ") + std::strerror(errno));
  return ok();
}

void Process::signal_group(int signo) {
  if (status_ || pid_ <= 0) return;
  if (leads_group_)
    ::killpg(pid_, signo);
  else
    ::kill(pid_, signo);
}

Result<Output> run(SpawnOptions options, const std::string& input,
                   std::optional<std::chrono::milliseconds> limit) {
  options.in = Stdio::pipe;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  // Its own group lets the kill at the deadline reach grandchildren too, which may still hold the
  // output pipes open.
  if (limit) options.new_session = true;
  // Taken before the spawn, so start-up time counts against the limit.
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto spawned = Process::spawn(options);
  if (!spawned) return spawned.error();
  Process p = std::move(*spawned);
  int in = p.take_stdin(), out = p.take_stdout(), err = p.take_stderr();
  // Non-blocking input so that a child that does not read cannot stall its own output.
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its input.
  if (input.empty()) close_fd(in);
  Output result;
  char buf[65536];
  while (out >= 0 || err >= 0 || in >= 0) {
    // poll skips negative descriptors and clears their revents, so closed streams can stay in the
    // array.
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cap keeps the value within int; a longer limit just takes several rounds, each working
      // out anew what is left.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out : err;
      // A hang-up is read as well, since bytes may remain in the pipe; the stream closes once read
      // returns 0.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        close_fd(fd);
    }
    if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      // A pipe may take only part: if 65536 of 100000 bytes go in, the other 34464 wait for the
      // next POLLOUT.
      if (n > 0) written += static_cast<std::size_t>(n);
      // A full pipe or an interruption is tried again; another error ends the input while the
      // outputs are still collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(in);
    }
  }
  close_fd(in);
  close_fd(out);
  close_fd(err);
  if (!result.timed_out && limit && !p.try_wait()) {
    // Both outputs closed but the child lives on: wait for it within what is left.
    while (!p.try_wait() && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
    result.timed_out = !p.status().has_value();
  }
  // A timed-out child has not been reaped yet, so its pid still names the group and signal_group
  // acts on it.
  if (result.timed_out) p.signal_group(SIGKILL);
  result.status = p.wait();
  return result;
}

std::vector<std::pair<std::string, std::string>> inherited_env_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so A=b=c gives the name A and the value b=c.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Names may now occur twice; spawn lets the later pair win, which puts extra on top.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new quoted part opens.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace zelk::core::process

namespace zelk::core {

namespace {

process::Stdio stdio_of(ChildStream s) {
  switch (s) {
    case ChildStream::discard:
      return process::Stdio::null;
    case ChildStream::capture:
      return process::Stdio::pipe;
    case ChildStream::inherit:
      break;
  }
  return process::Stdio::inherit;
}

}  // namespace

Result<ChildExit> run_child(const ChildCommand& command) {
  process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  if (!command.cwd.empty()) options.cwd = command.cwd;
  if (command.clear_env) {
    // Set even when empty, which gives the child an empty environment; leaving options.env unset
    // would make it inherit the caller's.
    options.env = command.env;
  } else if (!command.env.empty()) {
    options.env = process::inherited_env_with(command.env);
  }
  options.out = stdio_of(command.out);
  options.err = stdio_of(command.err);
  auto spawned = process::Process::spawn(options);
  // Callers show the operating system's text alone ("No such file or directory").
  if (!spawned) return process::without_spawn_prefix(std::move(spawned).error(), command.program);
  process::Process child = std::move(*spawned);
  // A stream that is not captured gives -1 here, and with neither captured the loop is skipped.
  int fds[2] = {child.take_stdout(), child.take_stderr()};
  ChildExit result;
  char buf[65536];
  // Both pipes are drained together, because a child blocked on a full one would never close the
  // other. There is no time limit.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  const int status = child.wait();
  // kUnknownStatus matches neither test, so code stays empty, signal stays 0 and success() is
  // false.
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string exit_status_text(const ChildExit& exit) {
  return exit.code ? "Some(" + std::to_string(*exit.code) + ")" : std::string("None");
}

}  // namespace zelk::core
