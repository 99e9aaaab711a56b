/*
 * Converts embeddings to and from their base64 form, refusing on decoding any text whose length or
 * spelling does not match exactly.
 */
#include "vector/embedding.h"

#include <bit>
#include <cstdint>

#include "core/encoding.h"

namespace zelk::vector {

std::optional<protocol::SerializedVector> embedding_to_base64(
    std::span<const float> vector, std::optional<std::string> model_version) {
  if (vector.empty()) return std::nullopt;
  return protocol::SerializedVector::from_floats(vector, std::move(model_version));
}

std::optional<std::vector<float>> decode_serialized(const protocol::SerializedVector& v) {
  auto raw = base64_decode(v.b);
  // Both tests are needed: with n = 3, 13 bytes pass the division but fail the remainder.
  if (!raw || raw->size() / 4 != v.n || raw->size() % 4 != 0) return std::nullopt;
  // Canonical: the text is exactly what the encoder writes for those bytes.
  if (base64_encode(*raw) != v.b) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.n);
  for (std::size_t i = 0; i < raw->size(); i += 4) {
    std::uint32_t bits = 0;
    // Starts at the highest byte, whatever the host's byte order: 00 00 80 3F becomes 0x3F800000,
    // which is 1.0.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | (*raw)[i + static_cast<std::size_t>(k)];
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

}  // namespace zelk::vector
