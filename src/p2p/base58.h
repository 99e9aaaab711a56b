#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::p2p {

// Base58 with the Bitcoin alphabet ("base58btc"), the text form of peer ids.
std::string base58_encode(std::span<const std::uint8_t> data);

// Decodes base58btc text; nullopt when a character is outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace zelk::p2p
