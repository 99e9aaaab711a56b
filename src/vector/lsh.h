#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Locality-sensitive hashing of embeddings by random hyperplanes: vectors pointing in similar
// directions share some of their band keys. The hyperplanes are generated on the fly from fixed
// constants, so every process on every node gives the same keys for the same vector.
namespace zelk::vector {

// One LSH bucket: the band index and the band's signature in lowercase hexadecimal,
// zero-padded to ceil(bits / 4) digits ("00" to "ff" with 8 bits per band). The same text in
// two bands names two buckets.
struct BandKey {
  std::uint32_t band = 0;
  std::string text;

  friend bool operator==(const BandKey&, const BandKey&) = default;
};

// Hashes a band key, the band index before the text.
struct BandKeyHash {
  std::size_t operator()(const BandKey& k) const noexcept;
};

// `bands` keys in band order. Every computation is single precision, one rounding per
// operation, in component order, so index and query agree bit for bit.
std::vector<BandKey> lsh_band_keys(std::span<const float> vector, std::uint32_t bits_per_band,
                                   std::uint32_t bands);

}  // namespace zelk::vector
