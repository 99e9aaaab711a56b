#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/files.h"
#include "core/result.h"

// How the small registry files of the state directory (caps.json, profiles.json, taps.json,
// local-tap.json) are changed: a read-modify-write holds an exclusive lock on a sibling
// "<name>.lock" so that two processes take turns; the new content replaces the file
// atomically; and a file that holds something its reader cannot parse is copied aside
// ("<name>.bak", or "<name>.bak.N" when that is taken) before anything is written over it.
namespace zelk::cli::store_file {

// An exclusive lock on "<path>.lock", held until destroyed. Creating the lock file creates
// its directory first (mode 700).
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a file's text is one its reader accepts.
using Parses = std::function<bool(std::string_view text)>;

// Copies the file aside when it exists and `parses` refuses its text; returns where it went
// (empty when nothing was copied). A failed copy is an error: the caller must not write.
Result<std::filesystem::path> keep_aside_if_unparsable(const std::filesystem::path& path,
                                                       const Parses& parses);

// Creates the parent directory (mode 700), keeps an unparsable old file aside, then
// replaces the file with `text` atomically. Failures read "write <path>: <cause>".
Result<void> replace(const std::filesystem::path& path, std::string_view text, const Parses& parses,
                     FileMode mode);

}  // namespace zelk::cli::store_file
