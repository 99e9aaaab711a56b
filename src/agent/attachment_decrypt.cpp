/*
 * Opens an encrypted payload through the header's decrypt and sorts any failure into one of four
 * kinds, which text() puts in front of the underlying message.
 */
#include "agent/attachment_decrypt.h"

namespace zelk::agent::attachment_decrypt {

std::string PayloadDecryptError::text() const {
  switch (kind) {
    case Kind::unsupported:
      return "unsupported: " + message;
    case Kind::key_decode:
      return "key decode: " + message;
    case Kind::nonce_decode:
      return "nonce decode: " + message;
    case Kind::decrypt:
      break;
  }
  return "aes-256-gcm decrypt: " + message;
}

std::variant<Bytes, PayloadDecryptError> decrypt_reference_payload(
    std::span<const std::uint8_t> payload, const protocol::AttachmentEncryption& encryption) {
  auto opened = encryption.decrypt(payload);
  if (opened) return std::move(*opened);
  // The header's own decryption checks in the fixed order (algorithm, X25519 members, key,
  // nonce, tag); its texts tell the steps apart.
  using Kind = PayloadDecryptError::Kind;
  const std::string& m = opened.error().message();
  Kind kind = Kind::decrypt;
  // The code is asked before the texts, so an unsupported error keeps that kind even if its
  // message starts with "nonce"; a text that fits no prefix stays decrypt.
  if (opened.error().code() == Errc::unsupported)
    kind = Kind::unsupported;
  else if (m.rfind("wrapped_key", 0) == 0 || m.rfind("AES-256 key", 0) == 0)
    kind = Kind::key_decode;
  else if (m.rfind("nonce", 0) == 0 || m.rfind("GCM nonce", 0) == 0)
    kind = Kind::nonce_decode;
  return PayloadDecryptError{kind, m};
}

}  // namespace zelk::agent::attachment_decrypt
