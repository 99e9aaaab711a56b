#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/crypto.h"

namespace zelk::p2p {
class PeerId;
}

namespace zelk::protocol {

// Why a call failed, as a serving node may say in a task-failed answer ("error_code"). An
// open set: a code this node does not know is kept as `unknown` with its text, so a peer's
// newer code never makes its answer unreadable. Travels as its wire text.
class FailureKind {
 public:
  enum class Code : std::uint8_t {
    timeout,             // "timeout"
    boundary_violation,  // "boundary_violation"
    auth_denied,         // "auth_denied"
    schema_invalid,      // "schema_invalid"
    bridge_failure,      // "bridge_failure"
    resource_exhausted,  // "resource_exhausted"
    unknown,             // any other text, carried unchanged
  };

  FailureKind() = default;
  explicit FailureKind(Code code) : code_(code) {}

  // Never fails: a text that is not one of the six wire texts (byte for byte) is `unknown`.
  static FailureKind from_text(std::string text);

  Code code() const { return code_; }
  // The wire text; for `unknown` the text exactly as received.
  std::string_view as_wire_text() const;
  // "Timeout", "SchemaInvalid", or Unknown("text").
  std::string debug() const;

  friend bool operator==(const FailureKind&, const FailureKind&) = default;

 private:
  Code code_ = Code::unknown;
  std::string text_;  // held by `unknown` only
};
ZELK_CODEC(FailureKind);

// The SHA-256 digest of bytes as 64 lowercase hexadecimal characters: the "sha256" of inline
// attachments and the file ids of the file protocol.
using crypto::sha256_hex;

// The marker that a failure text carries when the two nodes speak different wire protocols.
inline constexpr std::string_view kVersionMismatchMarker = "protocol-version-mismatch";

// The notice for a failed remote call whose text carries the version-mismatch marker, or
// none when it does not.
std::optional<std::string> version_mismatch_notice(std::string_view failure,
                                                   const p2p::PeerId& peer);
// Prints that notice on standard error; does nothing for other failures.
void print_version_mismatch_hint(std::string_view failure, const p2p::PeerId& peer);

}  // namespace zelk::protocol
