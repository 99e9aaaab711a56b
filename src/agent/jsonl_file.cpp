#include "agent/jsonl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/files.h"

namespace zelk::agent {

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
  struct stat st {};
  return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

}  // namespace zelk::agent
