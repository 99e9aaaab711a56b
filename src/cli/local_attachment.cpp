/*
 * Reads a local file whole and wraps its content for sending, picking the form by size.
 * inline_attachment_from_file resolves the path, refuses an empty file, hashes the bytes and then
 * builds either an attachment carrying them in base64 or one that names them by hash.
 * mime_type_for_path supplies the media type from the name alone; the content is not examined.
 */
#include "cli/local_attachment.h"

#include <array>
#include <utility>

#include "agent/text_util.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/files.h"

namespace zelk::cli::local_attachment {

namespace fs = std::filesystem;

namespace {

// A file name extension and its media type, held in place rather than as pointers so the
// table needs no relocation at start.
struct MimeEntry {
  // Room for 11 characters and the terminating zero. The longest entry in mime has 73 characters,
  // and a literal that does not fit its array fails to compile.
  char ext[12];
  char mime[80];
};

// Extensions must be written in lower case, because the lookup lowers the file's extension before
// comparing.
constexpr MimeEntry kMimeTable[] = {
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"cpp", "text/plain"},
    {"rs", "text/plain"},
    {"py", "text/plain"},
    {"js", "text/plain"},
    {"ts", "text/plain"},
    {"go", "text/plain"},
    {"java", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
};

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides, so a.tar.gz counts as gz. A leading dot marks a hidden file, not an
  // extension: .bashrc gets the generic type.
  if (dot == std::string::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !codec::is_valid_utf8(ext)) return "application/octet-stream";
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const MimeEntry& m : kMimeTable)
    if (ext == m.ext) return std::string(m.mime);
  return "application/octet-stream";
}

Result<LocalAttachment> inline_attachment_from_file(std::string_view path) {
  std::error_code ec;
  // Symbolic links are followed here, so name and type come from the target: a link called notes
  // to report.pdf is sent as report.pdf. A missing file fails at this point.
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return Error(ec.message()).context("attachment: cannot find / read " + std::string(path));
  auto content = read_file(canonical);
  if (!content)
    return std::move(content).error().context("attachment: read " + canonical.string() + " failed");
  if (content->empty())
    return Error("attachment: " + canonical.string() + " is empty (0 bytes) — refusing to send");
  LocalAttachment out;
  // The bytes are kept for both forms, as a reference carries only their hash and size.
  out.bytes.assign(content->begin(), content->end());
  out.canonical_path = canonical;
  const std::string file_name = canonical.filename().string();
  const std::string name = file_name.empty() || file_name == "." || file_name == ".."
                               ? "attachment.bin"
                               : agent::utf8_lossy(file_name);
  const std::string mime = mime_type_for_path(canonical);
  // Hashed before encoding, so the receiver must compare it with the decoded bytes.
  const std::string sha = crypto::sha256_hex(out.bytes);
  // The limit itself still travels inline: 5242880 bytes are embedded, 5242881 become a reference.
  if (out.bytes.size() <= kInlineLimit) {
    protocol::InlineAttachment a;
    a.name = name;
    a.mime_type = mime;
    a.data = base64_encode(out.bytes);
    a.sha256 = sha;
    out.attachment = std::move(a);
  } else {
    protocol::ReferenceAttachment a;
    a.name = name;
    a.mime_type = mime;
    a.file_id = sha;
    a.size = out.bytes.size();
    out.attachment = std::move(a);
  }
  return out;
}

}  // namespace zelk::cli::local_attachment
