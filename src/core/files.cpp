#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelk {

namespace {

namespace fs = std::filesystem;

// Retries a system call while a signal interrupts it.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Error failed(std::string_view what, const fs::path& p, int errnum) {
  return os_error(errnum).context(std::string(what) + " " + p.string());
}

// Opens the temporary file and takes its lock. Another writer of the same path may hold
// the lock and rename the file away meanwhile; the name then no longer leads to the file
// we locked, and we start over with a fresh one.
Result<void> open_locked_temp(const fs::path& tmp, FileMode mode, Fd& fd) {
  const mode_t create_mode = mode == FileMode::private_ ? 0600 : 0666;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fd.reset(retry_eintr([&] {
      return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode);
    }));
    if (fd.get() < 0) return failed("create", tmp, errno);
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0)
      return failed("lock", tmp, errno);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return failed("stat", tmp, errno);
    if (::lstat(tmp.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      return ok();
  }
  return Error("create " + tmp.string() + ": the file keeps being replaced", Errc::other);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return os_error(errno);
    if (n == 0) return Error("write accepted no bytes", Errc::write_zero);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> fill_temp(int fd, const fs::path& tmp, std::span<const std::uint8_t> data,
                       FileMode mode) {
  // A temporary file left behind by an earlier writer keeps its old mode: a key file must
  // not hold its secret while others may read it.
  if (mode == FileMode::private_ && ::fchmod(fd, 0600) != 0) return failed("chmod 600", tmp, errno);
  if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return failed("truncate", tmp, errno);
  if (auto w = write_all(fd, data); !w) return std::move(w).context("write " + tmp.string());
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return failed("fsync", tmp, errno);
  return ok();
}

void sync_directory(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: some file systems refuse to sync a directory; the rename is done anyway.
  if (d.get() >= 0) (void)::fsync(d.get());
}

}  // namespace

Error os_error(int errnum) {
  Errc code = Errc::other;
  switch (errnum) {
    case ENOENT:
      code = Errc::not_found;
      break;
    case EACCES:
    case EPERM:
      code = Errc::permission_denied;
      break;
    case EEXIST:
      code = Errc::already_exists;
      break;
    default:
      break;
  }
  return Error(std::generic_category().message(errnum), code);
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data,
                               FileMode mode, const fs::path& temp_path) {
  const fs::path tmp = temp_path.empty() ? fs::path(path.native() + ".tmp") : temp_path;
  Fd fd;
  if (auto r = open_locked_temp(tmp, mode, fd); !r) return r;
  auto filled = fill_temp(fd.get(), tmp, data, mode);
  if (filled && ::rename(tmp.c_str(), path.c_str()) != 0)
    filled = failed("rename " + tmp.string() + " to", path, errno);
  if (!filled) {
    // Still ours: the lock keeps other writers from renaming it meanwhile.
    ::unlink(tmp.c_str());
    return filled;
  }
  sync_directory(path);
  return ok();  // closing the descriptor releases the lock for the next writer
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return os_error(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Never narrow a directory that other users share (or that is not ours to narrow).
  if (st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX))
    (void)retry_eintr([&] { return ::chmod(dir.c_str(), 0700); });
  return ok();
}

Result<void> ensure_private_parent(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return ok();
  return ensure_private_dir(dir).context("mkdir " + dir.string());
}

}  // namespace zelk
