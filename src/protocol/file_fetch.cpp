/*
 * Describes the file protocol's request and its three possible answers, builds the answer for a
 * found file, and turns a received answer back into bytes. The two ends mirror each other:
 * found_file encodes the content as base64 beside its digest, and fetched_file_bytes decodes it
 * and recomputes that digest before handing the bytes over.
 */
#include "protocol/file_fetch.h"

#include "codec/codec.h"
#include "core/crypto.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(FileRequest, "FileRequest", field("fileId", &FileRequest::file_id),
                   field("token", &FileRequest::token).or_default().skip_empty());

ZELK_FIELDS(FileFound, field("fileId", &FileFound::file_id),
            field("content_b64", &FileFound::content_b64), field("size", &FileFound::size),
            field("sha256", &FileFound::sha256));
ZELK_FIELDS(FileNotFound, field("reason", &FileNotFound::reason));
ZELK_FIELDS(FileTooLarge, field("reason", &FileTooLarge::reason));

// The "type" member selects the alternative, so these words are part of the wire format.
ZELK_DEFINE_TAGGED(FileResponse, "FileResponse", "type",
                   codec::variant<FileFound>("found", "Found", zelk_fields_FileFound),
                   codec::variant<FileNotFound>("not-found", "NotFound", zelk_fields_FileNotFound),
                   codec::variant<FileTooLarge>("too-large", "TooLarge", zelk_fields_FileTooLarge));

// The id must be the lowercase SHA-256 hex of the bytes: it is copied into sha256 without being
// recomputed, and the receiver rejects content that does not match.
FileFound found_file(std::string file_id, std::span<const std::uint8_t> bytes) {
  FileFound f;
  // Copied before the next line moves the id away.
  f.sha256 = file_id;
  f.file_id = std::move(file_id);
  f.content_b64 = base64_encode(bytes);
  // Counts the raw bytes, not the base64 text: 3 bytes give size 3 and 4 characters.
  f.size = bytes.size();
  return f;
}

Result<Bytes> fetched_file_bytes(const FileResponse& response) {
  if (const auto* nf = std::get_if<FileNotFound>(&response))
    return Error("not found: " + nf->reason, Errc::not_found);
  if (const auto* tl = std::get_if<FileTooLarge>(&response))
    return Error("too large: " + tl->reason, Errc::limit_exceeded);
  // Both refusals have returned by now, so this get cannot throw; a further alternative would need
  // its own branch above.
  const auto& found = std::get<FileFound>(response);
  auto bytes = base64_decode(found.content_b64);
  if (!bytes) return Error("base64: invalid base64 text", Errc::invalid_data);
  std::string digest = crypto::sha256_hex(*bytes);
  // A text comparison, so the answer's digest must be in lowercase hex too.
  if (digest != found.sha256)
    return Error("sha256 mismatch: expected " + found.sha256 + " got " + digest,
                 Errc::invalid_data);
  return std::move(*bytes);
}

std::string FileTokenError::debug() const {
  switch (kind) {
    case Kind::unknown_token:
      return "UnknownToken";
    case Kind::expired:
      return "Expired";
    case Kind::already_consumed:
      return "AlreadyConsumed";
    case Kind::peer_mismatch:
      // Leaves the switch for the return below, the one form that also shows the two peers.
      break;
  }
  return "PeerMismatch { bound_to: " + codec::debug_quoted(bound_to) +
         ", attempted_by: " + codec::debug_quoted(attempted_by) + " }";
}

}  // namespace zelk::protocol
