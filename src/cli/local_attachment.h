#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"
#include "protocol/attachment.h"

// Turning a local file into an attachment of the next call: small files travel inline,
// large ones as a reference whose file id is the SHA-256 of the content (the caller keeps the
// bytes to serve them).
namespace zelk::cli::local_attachment {

// Files up to this size travel inline.
inline constexpr std::uint64_t kInlineLimit = 5'242'880;

// The MIME type of a file from its extension (ASCII case ignored);
// "application/octet-stream" when none matches.
std::string mime_type_for_path(const std::filesystem::path& path);

struct LocalAttachment {
  protocol::Attachment attachment;
  Bytes bytes;
  std::filesystem::path canonical_path;
};
// Reads the file and builds its attachment. Errors: "attachment: cannot find / read {path}",
// "attachment: read {path} failed", "attachment: {path} is empty (0 bytes) — refusing to send".
Result<LocalAttachment> inline_attachment_from_file(std::string_view path);

}  // namespace zelk::cli::local_attachment
