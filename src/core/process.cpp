#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/files.h"

extern char** environ;

namespace zelk::core {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

std::vector<std::string> child_environment(const ChildCommand& c) {
  std::vector<std::string> out;
  std::set<std::string> replaced;
  for (const auto& [name, value] : c.env) replaced.insert(name);
  if (!c.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (!replaced.count(name)) out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : c.env) out.push_back(name + "=" + value);
  return out;
}

// Reads the captured pipes until both ends close.
void drain(Pipe& out, Pipe& err, ChildExit& exit) {
  std::array<pollfd, 2> fds{{{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}}};
  int open = (out.fd[0] >= 0) + (err.fd[0] >= 0);
  char buf[8192];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? exit.out : exit.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

Result<ChildExit> run_child(const ChildCommand& c) {
  Pipe out, err;
  SpawnActions actions;
  auto route = [&](ChildStream how, Pipe& p, int target) -> Result<void> {
    switch (how) {
      case ChildStream::inherit:
        return ok();
      case ChildStream::discard:
        posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null", O_WRONLY, 0);
        return ok();
      case ChildStream::capture:
        if (::pipe2(p.fd, O_CLOEXEC) != 0) return os_error(errno).context("pipe");
        posix_spawn_file_actions_adddup2(&actions.a, p.fd[1], target);
        return ok();
    }
    return ok();
  };
  ZELK_TRY(route(c.out, out, 1));
  ZELK_TRY(route(c.err, err, 2));
  if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, c.cwd.c_str());

  std::vector<std::string> argv_s{c.program};
  argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(c);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The program is looked up on the PATH the child will see.
  pid_t pid = 0;
  int rc = 0;
  if (c.program.find('/') != std::string::npos) {
    rc = ::posix_spawn(&pid, c.program.c_str(), &actions.a, nullptr, argv.data(), envp.data());
  } else {
    // Without PATH, the search path execvp would use.
    std::string path = "/bin:/usr/bin";
    for (const auto& e : env_s)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    rc = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + c.program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        rc = ::posix_spawn(&pid, candidate.c_str(), &actions.a, nullptr, argv.data(), envp.data());
        if (rc == 0 || (rc != ENOENT && rc != EACCES && rc != ENOEXEC)) break;
      }
      start = end + 1;
    }
  }
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) return os_error(rc);

  ChildExit exit;
  drain(out, err, exit);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno).context("wait for " + c.program);
  }
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return exit;
}

std::string exit_status_text(const ChildExit& exit) {
  return exit.code ? "Some(" + std::to_string(*exit.code) + ")" : "None";
}

}  // namespace zelk::core
