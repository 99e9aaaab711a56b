#pragma once

#include <span>
#include <string>

#include "core/encoding.h"
#include "protocol/attachment.h"

// Opening the payload of an encrypted reference attachment fetched back from the serving
// peer: AES-256-GCM with the content key carried in the header.
namespace zelk::agent::attachment_decrypt {

struct PayloadDecryptError {
  enum class Kind { unsupported, key_decode, nonce_decode, decrypt };
  Kind kind = Kind::decrypt;
  std::string message;

  // "unsupported: {}", "key decode: {}", "nonce decode: {}", "aes-256-gcm decrypt: {}".
  std::string text() const;
};

// The file's bytes, or why they cannot be had. The tag is checked before any plaintext is
// handed out; nothing partial is ever returned. Callers that save the file must treat a
// failure as a failed save.
std::variant<Bytes, PayloadDecryptError> decrypt_reference_payload(
    std::span<const std::uint8_t> payload, const protocol::AttachmentEncryption& encryption);

}  // namespace zelk::agent::attachment_decrypt
