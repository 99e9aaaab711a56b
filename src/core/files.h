#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

// Reading and replacing the program's own files.
namespace zelk {

enum class FileMode {
  normal,   // created with the default mode (0666 less the umask)
  private_  // mode 600 from the moment it exists: key and token files
};

// Replaces the file at `path` with `data` so that a reader, a crash or a power cut sees the
// old file or the new one, never a mixture: the bytes go to a sibling temporary file
// (`path` + ".tmp" unless `temp_path` is given), are flushed to disk, and the temporary
// file is renamed over `path`; the directory is flushed too. Writers of the same path in
// other processes take turns on the temporary file. On failure the old file is untouched
// and the temporary file is removed. The directory must exist.
Result<void> write_file_atomic(const std::filesystem::path& path,
                               std::span<const std::uint8_t> data, FileMode mode = FileMode::normal,
                               const std::filesystem::path& temp_path = {});
inline Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                      FileMode mode = FileMode::normal,
                                      const std::filesystem::path& temp_path = {}) {
  return write_file_atomic(path, as_bytes(text), mode, temp_path);
}

// The whole file as bytes. A missing file fails with Errc::not_found; the message is the
// operating system's ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `dir` with its missing ancestors (the umask applies; an existing directory is
// fine, a file in the way is the operating system's error), then restricts it to its owner
// (mode 700) when it belongs to this user and is not a shared sticky directory such as
// /tmp. The mode change never fails the call.
Result<void> ensure_private_dir(const std::filesystem::path& dir);
// The same for the parent directory of `path`, failing with context "mkdir <dir>"; a path
// without a parent directory does nothing.
Result<void> ensure_private_parent(const std::filesystem::path& path);

// The error of a failed system call: its strerror text, with an Errc for the usual cases.
Error os_error(int errnum);

}  // namespace zelk
