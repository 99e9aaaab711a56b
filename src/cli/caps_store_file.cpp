/*
 * Serialises writers of a file through a lock on a sibling file and replaces its content without
 * losing text that could not be parsed. replace does not lock by itself, so callers acquire a
 * FileLock first and keep it until replace returns.
 */
#include "cli/caps_store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelk::cli::store_file {

namespace fs = std::filesystem;

Result<FileLock> FileLock::acquire(const fs::path& path) {
  ZELK_TRY(ensure_private_parent(path));
  const fs::path lock_path = path.native() + ".lock";
  int fd = -1;
  do {
    // O_CLOEXEC keeps the lock from leaking into executed programs, and O_NOFOLLOW makes the open
    // fail on a symbolic link.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno).context("open " + lock_path.string());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The error is built before close, which may overwrite errno.
    Error e = os_error(errno).context("lock " + lock_path.string());
    ::close(fd);
    return e;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// An empty path means that nothing had to be kept.
Result<fs::path> keep_aside_if_unparsable(const fs::path& path, const Parses& parses) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().code() == Errc::not_found) return fs::path();
    // Present but unreadable: never write over what could not be looked at.
    return std::move(text).error().context("read " + path.string());
  }
  if (parses(*text)) return fs::path();
  fs::path aside = path.native() + ".bak";
  // Tries .bak, then .bak.1, .bak.2 and so on. A copy with the same text is reused, so repeated
  // attempts do not pile up files.
  for (int n = 1; fs::exists(aside); ++n) {
    auto old = read_file(aside);
    if (old && *old == *text) return aside;  // already kept
    aside = path.native() + ".bak." + std::to_string(n);
  }
  ZELK_TRY(write_file_atomic(aside, *text, FileMode::private_)
               .context("keep " + path.string() + " aside as " + aside.string()));
  return aside;
}

Result<void> replace(const fs::path& path, std::string_view text, const Parses& parses,
                     FileMode mode) {
  const std::string what = "write " + path.string();
  ZELK_TRY(ensure_private_parent(path).context(what));
  // Must come before the write; if the copy fails, the old file stays.
  auto aside = keep_aside_if_unparsable(path, parses);
  if (!aside) return std::move(aside).error().context(what);
  return write_file_atomic(path, text, mode).context(what);
}

}  // namespace zelk::cli::store_file
