// The self-update's blocking jobs: the version probe, the global install, the program lookup
// and the command line of a process. The callers run them on the blocking pool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/text_util.h"
#include "cli/auto_update/auto_update.h"
#include "cli/daemon_fmt.h"

namespace zelk::cli::auto_update {

namespace {

// A program run to its end with standard input closed and both outputs captured.
Result<core::process::Output> run_job(std::string program, std::vector<std::string> args) {
  core::process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return core::process::run(std::move(o));
}

// The trimmed standard output of a lookup that exited 0 with something to say.
std::optional<std::string> lookup_result(const Result<core::process::Output>& out) {
  if (!out || out->status != 0) return std::nullopt;
  std::string text(agent::trim_unicode(agent::utf8_lossy(out->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string wait_status_text(int status) {
  // The jobs name a signal by its number alone; the other wordings are the common ones.
  if (status != core::process::kUnknownStatus && WIFSIGNALED(status))
    return daemon_fmt("signal: {}", WTERMSIG(status));
  return core::process::status_wording(status);
}

Result<core::process::Output> version_probe(const std::string& program) {
  return run_job(program, {"--version"});
}

Result<void> global_install(const std::vector<std::string>& args, std::chrono::seconds limit) {
  core::process::SpawnOptions o;
  o.program = "npm";
  o.args = args;
  o.in = core::process::Stdio::null;
  o.out = core::process::Stdio::pipe;
  o.err = core::process::Stdio::pipe;
  o.new_session = true;  // so that the limit ends npm's children as well
  auto spawned = core::process::Process::spawn(o);
  if (!spawned) return std::move(spawned).error();
  core::process::Process child = std::move(*spawned);
  std::string out, err;
  auto reader = [](int fd, std::string* into) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
  };
  std::thread out_thread(reader, child.take_stdout(), &out);
  std::thread err_thread(reader, child.take_stderr(), &err);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (!child.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal_group(SIGKILL);
      child.wait();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  out_thread.join();
  err_thread.join();
  if (timed_out) return Error(daemon_fmt("npm install timed out after {}s", limit.count()));
  const int status = *child.status();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return Error(
        daemon_fmt("npm install exit {}: {}", wait_status_text(status), agent::utf8_lossy(err)));
  return {};
}

std::optional<std::string> process_command_line(std::uint32_t pid) {
  return lookup_result(run_job("ps", {"-p", std::to_string(pid), "-o", "command="}));
}

std::optional<std::string> locate_installed_binary() {
  return lookup_result(run_job("which", {"zelk"}));
}

}  // namespace zelk::cli::auto_update
