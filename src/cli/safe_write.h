#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Writing a file that a peer sent back into the attachment directory below the working
// directory: the real type is sniffed from the first bytes (executables can be refused), the
// declared name is made safe, and an existing file is never replaced.
namespace zelk::cli::safe_write {

// What went wrong; text() gives the message users see.
struct SafeWriteError {
  enum class Kind { io, root_resolve, rejected_executable, collision_exhausted };
  Kind kind = Kind::io;
  std::string detail;  // io: the system's text; root_resolve: its argument
  std::string name;    // rejected_executable: the declared name
  std::string mime;    // rejected_executable: the sniffed type
  std::string text() const;
};

// The sniffed type of a payload (from its first 512 bytes) and the usual extension.
struct Sniffed {
  std::string mime;
  std::string extension;
};
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes);
// Whether a sniffed type counts as an executable.
bool is_executable_mime(std::string_view mime);

// The declared name made into one safe file name ("attachment" when nothing is left).
std::string sanitize_attachment_name(std::string_view declared);

// Writes the bytes as {cwd}/.zelk/attachments/{request_id}/{name}; the request id must be one
// plain name. The file is created exclusively ("name (1).ext" and so on when taken); a file
// whose writing fails is removed. Returns the written file's path.
std::variant<std::filesystem::path, SafeWriteError> write_attachment(
    std::string_view request_id, std::string_view declared_name, std::string_view declared_mime,
    std::span<const std::uint8_t> bytes);

}  // namespace zelk::cli::safe_write
