#include "cli/cmds/chat/stdout_capture.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zelk::cli::cmds::chat::stdout_capture {

namespace {

// The descriptors of the capture that is active, for `Paused`.
struct ActiveCapture {
  std::mutex mutex;
  int saved_out = -1;
  int saved_err = -1;
  int write_end = -1;
};
ActiveCapture& active_capture() {
  static ActiveCapture active;
  return active;
}

}  // namespace

std::string reader_thread(int read_end) {
  std::string buffer;
  buffer.reserve(4096);
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(read_end, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(block, static_cast<std::size_t>(n));
  }
  ::close(read_end);
  return buffer;
}

std::optional<StdoutCapture> start() {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  const int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (saved_out < 0 || saved_err < 0) {
    if (saved_out >= 0) ::close(saved_out);
    if (saved_err >= 0) ::close(saved_err);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (::dup2(fds[1], 1) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(saved_out);
    ::close(saved_err);
    return std::nullopt;
  }
  if (::dup2(fds[1], 2) < 0) {
    ::dup2(saved_out, 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(saved_out);
    ::close(saved_err);
    return std::nullopt;
  }
  StdoutCapture c;
  c.saved_out = saved_out;
  c.saved_err = saved_err;
  c.write_end = fds[1];
  std::packaged_task<std::string(int)> task(reader_thread);
  c.captured = task.get_future();
  std::thread(std::move(task), fds[0]).detach();
  {
    ActiveCapture& a = active_capture();
    std::lock_guard lock(a.mutex);
    a.saved_out = saved_out;
    a.saved_err = saved_err;
    a.write_end = fds[1];
  }
  return c;
}

std::string finish(StdoutCapture capture) {
  {
    ActiveCapture& a = active_capture();
    std::lock_guard lock(a.mutex);
    a.saved_out = a.saved_err = a.write_end = -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(capture.saved_out, 1);
  ::dup2(capture.saved_err, 2);
  ::close(capture.saved_out);
  ::close(capture.saved_err);
  ::close(capture.write_end);
  return capture.captured.get();
}

Paused::Paused() {
  ActiveCapture& a = active_capture();
  std::lock_guard lock(a.mutex);
  if (a.write_end < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(a.saved_out, 1);
  ::dup2(a.saved_err, 2);
  write_end_ = a.write_end;
}

Paused::~Paused() {
  if (write_end_ < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(write_end_, 1);
  ::dup2(write_end_, 2);
}

}  // namespace zelk::cli::cmds::chat::stdout_capture
