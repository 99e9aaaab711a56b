#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/cap_list.h"

// The transport form of an embedding (`vectorF32` of an announced cap): the components'
// little-endian single-precision bit patterns in standard base64, their count and the model
// version that produced them.
namespace zelk::vector {

// Nothing for an empty vector (the model version is then dropped).
std::optional<protocol::SerializedVector> embedding_to_base64(
    std::span<const float> vector, std::optional<std::string> model_version);

// The components back, only when `b` is canonical standard base64 (padding as the encoder
// writes it, leftover bits zero) of exactly 4 x `n` bytes; nothing otherwise.
std::optional<std::vector<float>> decode_serialized(const protocol::SerializedVector& v);

}  // namespace zelk::vector
