#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/datetime.h"
#include "core/result.h"

// Daily JSONL files: the audit log and the boundary trace sidecar add one line per event to
// the file of the event's UTC day.
namespace zelk::agent {

// "<dir>/<UTC date of at, %Y-%m-%d>.jsonl".
std::filesystem::path daily_jsonl_path(const std::filesystem::path& dir, DateTime at);

// A file opened for appending (created with mode 0666 less the umask when missing).
class AppendFile {
 public:
  static Result<AppendFile> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&&) = delete;
  ~AppendFile();

  // Writes the whole text in one write where the system allows (regular files do), so
  // lines of concurrent writers never interleave; a short write goes on with the rest.
  Result<void> write_all(std::string_view text);
  // The same, counting in `written` the bytes that reached the file (all of them on success).
  Result<void> write_all(std::string_view text, std::size_t& written);
  // True once the file has no name left (removed since it was opened).
  bool unlinked() const;

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zelk::agent
