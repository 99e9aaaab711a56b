/*
 * Converts between bytes and base58 text by treating the data as one big number, carried through
 * an array of smaller parts for each input byte or character, so the time grows with the square of
 * the length. Leading zero bytes add nothing to a number, so they are counted apart and stand as
 * one '1' each. Encoding reads the alphabet, decoding the reverse table built from it at compile
 * time.
 */
#include "p2p/base58.h"

#include <array>

namespace zelk::p2p {

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_base58_index() {
  std::array<std::int8_t, 128> index{};
  for (auto& v : index) v = -1;
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i)
    index[static_cast<std::size_t>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  return index;
}

constexpr auto kBase58Index = make_base58_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Big-number base conversion in limbs of 58^5, least significant first: one division
  // yields five digits.
  constexpr std::uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
  std::vector<std::uint32_t> limbs;
  limbs.reserve((data.size() - zeros) * 138 / 500 + 2);
  // Each byte multiplies the number so far by 256 and adds itself. Limbs stay below 58^5 and the
  // carry below 256, so the sum fits 64 bits and a byte adds at most one limb.
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint64_t carry = data[i];
    for (auto& limb : limbs) {
      carry += static_cast<std::uint64_t>(limb) << 8;
      limb = static_cast<std::uint32_t>(carry % kLimb);
      carry /= kLimb;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }
  // Digits, least significant first; the top limb gives no leading zero digits.
  std::string digits;
  digits.reserve(limbs.size() * 5);
  for (std::size_t k = 0; k < limbs.size(); ++k) {
    std::uint32_t limb = limbs[k];
    const bool top = k + 1 == limbs.size();
    // A lower limb must give all five digits, zeros included: 58^5 is held as limbs {0, 1} and
    // comes out as "211111".
    for (int j = 0; j < 5 && (!top || limb > 0); ++j) {
      digits.push_back(kBase58Alphabet[limb % 58]);
      limb /= 58;
    }
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // little-endian
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The range check comes first because the table has only 128 entries.
    if (c >= 128 || kBase58Index[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(kBase58Index[c]);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // For "15R", one zero byte is set apart, '5' (4) and 'R' (24) make 4 * 58 + 24 = 256, held as
  // {0, 1}, and the result is {0, 1, 0}. Empty text gives an empty vector, not nullopt.
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace zelk::p2p
