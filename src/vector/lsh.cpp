/*
 * Turns a vector into one short hexadecimal key per band by taking the sign of its dot product
 * with pseudo-random hyperplanes. A plane's components come from a small generator seeded by the
 * band and bit number, so no plane is stored, and the same band, bit and component position meet
 * the same weight in every call.
 */
#include "vector/lsh.h"

#include <bit>
#include <cmath>
#include <functional>

namespace zelk::vector {
namespace {

constexpr std::uint32_t kBandMix = 0x050C5D1Fu;   // 84696351
constexpr std::uint32_t kFnvPrime = 0x01000193u;  // 16777619
constexpr std::uint32_t kTwoToMinus32 = 0x2F800000u;
constexpr std::uint32_t kMinusOne = 0xBF800000u;

std::uint32_t xorshift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // Shifts and xors map zero to itself, so a zero state would repeat for ever; 1 takes its place.
  return x == 0 ? 1 : x;
}

// Each operation rounds to single precision on its own: the library is built without
// floating-point contraction (no fused multiply-add) and x86-64 computes floats in SSE
// registers, never in a wider format.
inline float rounded(float v) {
  return v;
}

std::string hex_signature(unsigned __int128 sig, std::uint32_t bits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t digits = (bits + 3) / 4;
  std::string out(digits, '0');
  for (std::uint32_t i = 0; i < digits; ++i) {
    out[digits - 1 - i] = kDigits[static_cast<unsigned>(sig & 0xF)];
    sig >>= 4;
  }
  return out;
}

}  // namespace

std::size_t BandKeyHash::operator()(const BandKey& k) const noexcept {
  std::size_t h = std::hash<std::uint32_t>{}(k.band);
  return h ^ (std::hash<std::string>{}(k.text) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::vector<BandKey> lsh_band_keys(std::span<const float> vector, std::uint32_t bits_per_band,
                                   std::uint32_t bands) {
  const float scale = std::bit_cast<float>(kTwoToMinus32);
  const float minus_one = std::bit_cast<float>(kMinusOne);
  std::vector<BandKey> keys;
  keys.reserve(bands);
  for (std::uint32_t b = 0; b < bands; ++b) {
    const std::uint32_t seed = ((b + 1) ^ kBandMix) * kFnvPrime;
    unsigned __int128 sig = 0;
    for (std::uint32_t i = 0; i < bits_per_band; ++i) {
      std::uint32_t x = seed ^ (i + 1);
      if (x == 0) x = 1;
      float p = 0.0f;
      for (const float v : vector) {
        x = xorshift32(x);
        // Maps the state to a weight from -1 to 1: x = 0x80000000 scales to 0.5, doubles to 1 and
        // ends as 0.
        float w = rounded(static_cast<float>(x));
        w = rounded(w * scale);
        w = rounded(w + w);
        w = rounded(w + minus_one);
        const float product = rounded(w * v);
        p = rounded(p + product);
      }
      // A sum of exactly zero sets the bit, so an empty vector gives "ff" with 8 bits per band.
      // Planes from 128 up set no bit, as the signature is 128 bits wide.
      if (p >= 0.0f && i < 128) sig |= static_cast<unsigned __int128>(1) << i;
    }
    keys.push_back({b, hex_signature(sig, bits_per_band)});
  }
  return keys;
}

}  // namespace zelk::vector
