#include "agent/jsonl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/files.h"

namespace zelk::agent {

namespace {
// Set once statx is refused (a kernel without it, or a filter that forbids it).
std::atomic<bool> g_statx_refused{false};
}  // namespace

std::filesystem::path daily_jsonl_path(const std::filesystem::path& dir, DateTime at) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(at)};
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02u-%02u.jsonl", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return dir / name;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendFile::write_all(std::string_view text) {
  std::size_t written = 0;
  return write_all(text, written);
}

Result<void> AppendFile::write_all(std::string_view text, std::size_t& written) {
  written = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return Error("write accepted no bytes", Errc::write_zero);
    written += static_cast<std::size_t>(n);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

bool AppendFile::unlinked() const {
  // Asks for the link count alone. A full fstat reads the change time too, and once a file's
  // change time has been read the kernel stamps the next write with a fine-grained time, so
  // every append after such a check changes the inode's times and goes through the journal
  // (about 2 us more per write on ext4); asked for the link count only, appends within one
  // clock tick leave the inode as it is. Where statx is refused, or gives no link count,
  // fstat answers.
  if (!g_statx_refused.load(std::memory_order_relaxed)) {
    struct statx sx {};
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_NLINK, &sx) == 0) {
      if (sx.stx_mask & STATX_NLINK) return sx.stx_nlink == 0;
    } else if (errno == ENOSYS || errno == EPERM) {
      g_statx_refused.store(true, std::memory_order_relaxed);
    }
  }
  struct stat st {};
  return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

}  // namespace zelk::agent
