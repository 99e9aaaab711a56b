#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec/declare.h"
#include "core/encoding.h"
#include "core/result.h"

namespace zelk::protocol {

// The authenticated cipher of an attachment's payload. An open set: "aes-256-gcm",
// "chacha20-poly1305" (reserved; receivers refuse it) or any other text, kept unchanged.
class EncryptionAlgorithm {
 public:
  enum class Code : std::uint8_t { aes_256_gcm, chacha20_poly1305, other };

  EncryptionAlgorithm() = default;
  explicit EncryptionAlgorithm(Code code) : code_(code) {}
  // Exactly "aes-256-gcm" and "chacha20-poly1305" name the first two; any other text, the
  // empty one and other casings included, is `other`.
  static EncryptionAlgorithm from_text(std::string_view text);

  Code code() const { return code_; }
  std::string_view text() const;
  std::string debug() const;  // Aes256Gcm, ChaCha20Poly1305, Other("...")

  friend bool operator==(const EncryptionAlgorithm&, const EncryptionAlgorithm&) = default;

 private:
  Code code_ = Code::aes_256_gcm;
  std::string other_;
};
ZELK_CODEC(EncryptionAlgorithm);

// What a receiver needs to decrypt an attachment's payload. The content key travels
// unwrapped beside the reference; the X25519 members are reserved and refused on decryption.
struct AttachmentEncryption {
  EncryptionAlgorithm algorithm;
  std::string wrapped_key;  // standard base64 of the 32-byte content key
  std::optional<std::string> sender_x25519_public;
  std::optional<std::string> recipient_owner_pubkey;
  std::string nonce;               // standard base64 of the 12-byte nonce
  std::optional<std::string> aad;  // standard base64 of additional authenticated data

  // Opens a fetched payload (ciphertext followed by the 16-byte tag). Failure texts never
  // hold the key or the nonce.
  Result<Bytes> decrypt(std::span<const std::uint8_t> payload) const;

  friend bool operator==(const AttachmentEncryption&, const AttachmentEncryption&) = default;
};
ZELK_CODEC(AttachmentEncryption);

// A payload sealed under a fresh key, with the header that opens it.
struct EncryptedPayload {
  AttachmentEncryption header;
  Bytes sealed;  // ciphertext followed by the 16-byte tag
};
// Seals a payload with AES-256-GCM under a random 32-byte key and 12-byte nonce, without
// additional data: how a serving node turns a large result attachment into a reference.
Result<EncryptedPayload> encrypt_payload(std::span<const std::uint8_t> plain);

// A file that travels with a call or its result. Inline: the payload as base64 in the
// message.
struct InlineAttachment {
  std::string name;
  std::string mime_type;
  std::string data;                   // standard base64 of the payload
  std::optional<std::string> sha256;  // lowercase hex SHA-256 of the payload bytes
  std::optional<AttachmentEncryption> encryption;

  friend bool operator==(const InlineAttachment&, const InlineAttachment&) = default;
};

// The payload stays on a peer and is fetched over the file protocol with the file id and
// the one-time token.
struct ReferenceAttachment {
  std::string name;
  std::string mime_type;
  std::string file_id;
  std::optional<std::uint64_t> size;  // as held: ciphertext plus tag when encrypted
  std::optional<std::string> peer_id;
  std::string token;  // empty when the reference has none
  std::optional<AttachmentEncryption> encryption;

  friend bool operator==(const ReferenceAttachment&, const ReferenceAttachment&) = default;
};

// The payload flows over a stream of the stream protocol.
struct StreamAttachment {
  std::string name;
  std::string stream_id;
  std::string mime_type;
  std::optional<std::string> peer_id;

  friend bool operator==(const StreamAttachment&, const StreamAttachment&) = default;
};

// Tagged by "type": "inline", "reference" or "stream".
struct Attachment : std::variant<InlineAttachment, ReferenceAttachment, StreamAttachment> {
  using variant::variant;
};
ZELK_CODEC(Attachment);

}  // namespace zelk::protocol
