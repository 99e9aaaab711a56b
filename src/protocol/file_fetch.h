#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "codec/declare.h"
#include "core/encoding.h"
#include "core/result.h"

namespace zelk::protocol {

// The request of the file protocol ("/zelk/file/1.0.0"): the bytes of a reference attachment.
struct FileRequest {
  std::string file_id;
  std::string token;  // the one-shot token; empty when the reference has none

  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};
ZELK_CODEC(FileRequest);

// The file's bytes ("found"). `sha256` is the lowercase hex digest the requester checks.
struct FileFound {
  std::string file_id;
  std::string content_b64;  // standard base64 with padding
  std::uint64_t size = 0;   // bytes before base64
  std::string sha256;

  friend bool operator==(const FileFound&, const FileFound&) = default;
};

// No file is returned ("not-found").
struct FileNotFound {
  std::string reason;

  friend bool operator==(const FileNotFound&, const FileNotFound&) = default;
};

// The file is refused as too large ("too-large"); this node never answers it.
struct FileTooLarge {
  std::string reason;

  friend bool operator==(const FileTooLarge&, const FileTooLarge&) = default;
};

struct FileResponse : std::variant<FileFound, FileNotFound, FileTooLarge> {
  using variant::variant;
};
ZELK_CODEC(FileResponse);

// The found answer for a file whose id is the lowercase hex SHA-256 of `bytes`.
FileFound found_file(std::string file_id, std::span<const std::uint8_t> bytes);

// What the requester makes of an answer: the bytes of a found file, checked against its
// digest, or the failure ("not found: {}", "too large: {}", "base64: {}",
// "sha256 mismatch: expected {} got {}").
Result<Bytes> fetched_file_bytes(const FileResponse& response);

// Why a serving node refused a file token. Goes to its log only, never on the wire.
struct FileTokenError {
  enum class Kind : std::uint8_t { unknown_token, expired, already_consumed, peer_mismatch };
  Kind kind = Kind::unknown_token;
  std::string bound_to;      // peer_mismatch: the peer the token is bound to
  std::string attempted_by;  // peer_mismatch: the requester

  // "UnknownToken", ..., PeerMismatch { bound_to: "a", attempted_by: "b" }
  std::string debug() const;

  friend bool operator==(const FileTokenError&, const FileTokenError&) = default;
};

}  // namespace zelk::protocol
