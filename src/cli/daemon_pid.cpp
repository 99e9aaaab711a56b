/*
 * Lets one daemon hold daemon.pid at a time and tells whether a given pid is that daemon.
 * acquire() opens the file, takes the lock and then records the pid; the PidFileLock it returns
 * owns the descriptor until release() or the destructor. is_zelk_daemon() asks for the lock holder
 * first and falls back to /proc. parse_pid_text() serves both readers of the file,
 * read_daemon_pid() and release().
 */
#include "cli/daemon_pid.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include "cli/daemon_fmt.h"

#include "core/env.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::daemon {

namespace fs = std::filesystem;

fs::path pid_file_path() {
  return core::zelk_home() / "daemon.pid";
}

fs::path log_file_path() {
  return core::zelk_home() / "daemon.log";
}

std::optional<std::int32_t> parse_pid_text(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  auto value = parse_signed(text.substr(first, last - first + 1));
  if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> read_daemon_pid() {
  auto text = read_file(pid_file_path());
  if (!text) return std::nullopt;
  return parse_pid_text(*text);
}

bool pid_alive(std::int32_t pid) {
  // A pid of 0 or below must not reach kill(), which would take it for a process group.
  return pid > 0 && ::kill(pid, 0) == 0;
}

std::optional<std::int32_t> pid_file_lock_holder() {
  int fd = ::open(pid_file_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  // F_GETLK rewrites the probe: F_UNLCK when nothing conflicts, otherwise the conflicting lock
  // with its owner's pid.
  if (rc != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) return std::nullopt;
  return static_cast<std::int32_t>(probe.l_pid);
}

namespace {

std::string exe_of(const std::string& proc_dir) {
  std::error_code ec;
  auto target = fs::read_symlink(proc_dir + "/exe", ec);
  if (ec) return {};
  std::string text = target.string();
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix once the executable has been unlinked, as when an update replaces it;
  // without the cut, a daemon started from the earlier file would no longer match by path.
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

}  // namespace

bool is_zelk_daemon(std::int32_t pid) {
  if (!pid_alive(pid)) return false;
  if (pid_file_lock_holder() == pid) return true;
  std::string proc = daemon_fmt("/proc/{}", pid);
  std::string mine = exe_of("/proc/self");
  // A failed lookup gives an empty string, so two failures must not compare as equal.
  if (mine.empty() || exe_of(proc) != mine) return false;
  auto cmdline = read_file(proc + "/cmdline");
  if (!cmdline) return false;
  // argv[0] NUL argv[1] NUL ...: the daemon runs as "<exe> serve ...".
  auto first_end = cmdline->find('\0');
  if (first_end == std::string::npos) return false;
  auto rest = std::string_view(*cmdline).substr(first_end + 1);
  return rest.substr(0, rest.find('\0')) == "serve";
}

Result<PidFileLock> PidFileLock::acquire() {
  auto path = pid_file_path();
  // O_TRUNC is left out because another daemon may hold the file and its pid must survive this
  // attempt; ftruncate() waits until the lock is taken.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return os_error(errno).context("open " + path.string());
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    // close() may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) {
      // The holder may have exited since the failed attempt, in which case the message shows "?".
      auto holder = pid_file_lock_holder();
      return Error(daemon_fmt("{} is held by another running daemon (pid {})", path.string(),
                              holder ? std::to_string(*holder) : std::string("?")),
                   Errc::already_exists);
    }
    return os_error(err).context("lock " + path.string());
  }
  std::string text = daemon_fmt("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    int err = errno;
    ::close(fd);
    return os_error(err).context("write " + path.string());
  }
  ::fsync(fd);
  return PidFileLock(fd);
}

PidFileLock::PidFileLock(PidFileLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

PidFileLock& PidFileLock::operator=(PidFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidFileLock::~PidFileLock() {
  release();
}

void PidFileLock::release() {
  if (fd_ < 0) return;
  // Another start may have written its own child's pid meanwhile: remove only our own.
  char buf[32] = {};
  ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
  if (n > 0 && parse_pid_text(std::string_view(buf, static_cast<std::size_t>(n))) == ::getpid()) {
    std::error_code ec;
    fs::remove(pid_file_path(), ec);
  }
  ::close(fd_);
  // A second release(), such as the destructor after an explicit call, then returns at once.
  fd_ = -1;
}

}  // namespace zelk::daemon
