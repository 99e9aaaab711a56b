#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

// daemon.pid in the state directory: the running daemon's process id in decimal and a line
// feed. The daemon holds a write lock on the file while it runs and removes the file when it
// exits, so a pid in the file is trusted only when that process is really this program's
// daemon (pids are reused).
namespace zelk::daemon {

// <state dir>/daemon.pid and <state dir>/daemon.log
std::filesystem::path pid_file_path();
std::filesystem::path log_file_path();

// The pid of the file: its trimmed text as a signed 32-bit decimal above 0; none for a
// missing or unreadable file, text that does not parse, 0 and negative values.
std::optional<std::int32_t> read_daemon_pid();
std::optional<std::int32_t> parse_pid_text(std::string_view text);

// Whether a process with this pid exists (a probe with signal 0; any failure is "no").
bool pid_alive(std::int32_t pid);

// The pid of the process holding the daemon's lock on the pid file, or none.
std::optional<std::int32_t> pid_file_lock_holder();

// Whether the pid is this program's daemon for this state directory: the holder of the pid
// file's lock, or (a daemon still starting up, before it takes the lock) a process running
// this same executable with the command "serve".
bool is_zelk_daemon(std::int32_t pid);

// The daemon's hold on daemon.pid: written with this process's pid under a write lock,
// removed (when it still names this process) when the hold ends.
class PidFileLock {
 public:
  // Fails when another live process holds the lock ("daemon.pid is held by pid N"), or
  // when the file cannot be opened or written.
  static Result<PidFileLock> acquire();
  PidFileLock(PidFileLock&& other) noexcept;
  PidFileLock& operator=(PidFileLock&& other) noexcept;
  ~PidFileLock();
  void release();

 private:
  explicit PidFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zelk::daemon
