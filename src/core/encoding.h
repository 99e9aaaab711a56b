#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text encodings of bytes used in files, messages and tokens.
namespace zelk {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard base64 (alphabet with + and /) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: the standard alphabet, padding required, no white space; nullopt otherwise.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe base64 (- and _) without padding, the form of tokens.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64url_decode(std::string_view text);

// Lowercase hexadecimal, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> data);
// Accepts upper- and lowercase digits; nullopt on an odd length or another character.
std::optional<Bytes> hex_decode(std::string_view text);

// Percent-encoding for a URL query value: A-Z, a-z, 0-9, "-", ".", "_" and "~" stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// The pieces of text between the separators, in order, empty pieces included: "/a//b" gives
// "", "a", "", "b". Each piece views into text.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace zelk
