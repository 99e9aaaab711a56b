/*
 * Seals attachment payloads, opens them again, and maps the attachment types to their JSON
 * members. encrypt_payload draws a fresh key and nonce, seals the payload and returns the bytes
 * with a header; AttachmentEncryption::decrypt takes that header and the fetched bytes and
 * reverses the step. EncryptionAlgorithm turns any text into a value without failing, so an
 * unsupported cipher survives reading and is turned down only when decrypt is called. The field
 * tables at the end feed the tagged Attachment codec.
 */
#include "protocol/attachment.h"

#include "codec/codec.h"
#include "core/crypto.h"

namespace zelk::protocol {

namespace {

constexpr std::string_view kAes256GcmText = "aes-256-gcm";
constexpr std::string_view kChaChaText = "chacha20-poly1305";
constexpr std::size_t kContentKeySize = 32;
constexpr std::size_t kGcmNonceSize = 12;

// Copies the view that text() returns, because for an `other` value it points into the algorithm
// object itself.
std::string algorithm_text(const EncryptionAlgorithm& a) {
  return std::string(a.text());
}
EncryptionAlgorithm algorithm_of_text(std::string_view text) {
  return EncryptionAlgorithm::from_text(text);
}
std::string algorithm_debug(const EncryptionAlgorithm& a) {
  return a.debug();
}

}  // namespace

EncryptionAlgorithm EncryptionAlgorithm::from_text(std::string_view text) {
  if (text == kAes256GcmText) return EncryptionAlgorithm(Code::aes_256_gcm);
  if (text == kChaChaText) return EncryptionAlgorithm(Code::chacha20_poly1305);
  // Only this path fills other_. The two known codes leave it empty, so the defaulted operator==
  // finds two values read from the same text equal.
  EncryptionAlgorithm a(Code::other);
  a.other_ = std::string(text);
  return a;
}

std::string_view EncryptionAlgorithm::text() const {
  switch (code_) {
    case Code::aes_256_gcm:
      return kAes256GcmText;
    case Code::chacha20_poly1305:
      return kChaChaText;
    case Code::other:
      break;
  }
  // The view borrows other_, so it is valid only while this object lives and is not assigned to.
  return other_;
}

std::string EncryptionAlgorithm::debug() const {
  switch (code_) {
    case Code::aes_256_gcm:
      return "Aes256Gcm";
    case Code::chacha20_poly1305:
      return "ChaCha20Poly1305";
    case Code::other:
      break;
  }
  return "Other(" + codec::debug_quoted(other_) + ")";
}

Result<Bytes> AttachmentEncryption::decrypt(std::span<const std::uint8_t> payload) const {
  // The cipher is judged before any member is decoded: an unsupported algorithm reports
  // Errc::unsupported even when the key or nonce is malformed too.
  switch (algorithm.code()) {
    case EncryptionAlgorithm::Code::aes_256_gcm:
      break;
    case EncryptionAlgorithm::Code::chacha20_poly1305:
      return Error("ChaCha20Poly1305 not implemented alpha.64; reserved alpha.65+",
                   Errc::unsupported);
    case EncryptionAlgorithm::Code::other:
      return Error("unknown algorithm: " + std::string(algorithm.text()), Errc::unsupported);
  }
  // Tests presence, not content: an empty string in either member is enough to refuse.
  if (sender_x25519_public || recipient_owner_pubkey)
    return Error("owner-cert X25519 unwrap mode reserved for alpha.65+", Errc::unsupported);
  // The decoder's complaint names no byte of the input, so nothing secret reaches the text.
  auto key = base64_decode(wrapped_key);
  if (!key) return Error("wrapped_key base64: invalid base64 text", Errc::invalid_data);
  // Checks the decoded length, not the text's: 32 key bytes are 44 base64 characters with padding.
  // The message gives only the count.
  if (key->size() != kContentKeySize)
    return Error("AES-256 key must be 32 bytes, got " + std::to_string(key->size()),
                 Errc::invalid_data);
  auto iv = base64_decode(nonce);
  if (!iv) return Error("nonce base64: invalid base64 text", Errc::invalid_data);
  if (iv->size() != kGcmNonceSize)
    return Error("GCM nonce must be 12 bytes, got " + std::to_string(iv->size()),
                 Errc::invalid_data);
  // Without an aad member this stays empty, which matches the empty additional data
  // encrypt_payload seals with. The tag covers this input, so both sides must use the same bytes.
  Bytes extra;
  if (aad) extra = base64_decode(*aad).value_or(Bytes{});
  auto plain = crypto::aead_open(crypto::Aead::aes_256_gcm, *key, *iv, extra, payload);
  // Placed before the result check so that a failed open overwrites the decoded key as well.
  crypto::fill_random(*key);  // do not leave the key behind in freed memory
  // A wrong key, a changed payload and differing additional data all fail the same tag check, so
  // they share one text.
  if (!plain) return Error("aead::Error", Errc::invalid_data);
  return std::move(*plain);
}

// Key and nonce are drawn anew on each call, so sealing the same payload twice gives different
// headers and ciphertexts. GCM depends on a nonce not repeating under one key.
Result<EncryptedPayload> encrypt_payload(std::span<const std::uint8_t> plain) {
  Bytes key = crypto::random_bytes(kContentKeySize);
  Bytes iv = crypto::random_bytes(kGcmNonceSize);
  auto sealed = crypto::aead_seal(crypto::Aead::aes_256_gcm, key, iv, {}, plain);
  EncryptedPayload out;
  // The header is filled only after a successful seal. wrapped_key must be encoded before the
  // fill_random below, or it would carry random bytes that do not open the payload.
  if (sealed) {
    out.header.algorithm = EncryptionAlgorithm(EncryptionAlgorithm::Code::aes_256_gcm);
    out.header.wrapped_key = base64_encode(key);
    out.header.nonce = base64_encode(iv);
    out.sealed = std::move(*sealed);
  }
  crypto::fill_random(key);
  if (!sealed) return Error("reference payload encrypt failed", Errc::other);
  return out;
}

using codec::field;

// algorithm_of_text has no failure result, so an unfamiliar name does not make the surrounding
// attachment unreadable.
ZELK_DEFINE_AS_TEXT(EncryptionAlgorithm, algorithm_text, algorithm_of_text, algorithm_debug);

ZELK_DEFINE_STRUCT(AttachmentEncryption, "AttachmentEncryption",
                   field("algorithm", &AttachmentEncryption::algorithm),
                   field("wrappedKey", &AttachmentEncryption::wrapped_key),
                   field("senderX25519Public", &AttachmentEncryption::sender_x25519_public).or_default(),
                   field("recipientOwnerPubkey", &AttachmentEncryption::recipient_owner_pubkey).or_default(),
                   field("nonce", &AttachmentEncryption::nonce),
                   field("aad", &AttachmentEncryption::aad).or_default());

// These lists must precede the tagged definition below, which refers to them as zelk_fields_ plus
// the type name.
ZELK_FIELDS(InlineAttachment, field("name", &InlineAttachment::name),
            field("mimeType", &InlineAttachment::mime_type), field("data", &InlineAttachment::data),
            field("sha256", &InlineAttachment::sha256).or_default(),
            field("encryption", &InlineAttachment::encryption).or_default());
ZELK_FIELDS(ReferenceAttachment, field("name", &ReferenceAttachment::name),
            field("mimeType", &ReferenceAttachment::mime_type),
            field("fileId", &ReferenceAttachment::file_id),
            field("size", &ReferenceAttachment::size).or_default(),
            field("peerId", &ReferenceAttachment::peer_id).or_default(),
            field("token", &ReferenceAttachment::token).or_default().skip_empty(),
            field("encryption", &ReferenceAttachment::encryption).or_default());
ZELK_FIELDS(StreamAttachment, field("name", &StreamAttachment::name),
            field("streamId", &StreamAttachment::stream_id),
            field("mimeType", &StreamAttachment::mime_type),
            field("peerId", &StreamAttachment::peer_id).or_default());

ZELK_DEFINE_TAGGED(
    Attachment, "Attachment", "type",
    codec::variant<InlineAttachment>("inline", "Inline", zelk_fields_InlineAttachment),
    codec::variant<ReferenceAttachment>("reference", "Reference", zelk_fields_ReferenceAttachment),
    codec::variant<StreamAttachment>("stream", "Stream", zelk_fields_StreamAttachment));

}  // namespace zelk::protocol
