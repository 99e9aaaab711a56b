/*
 * Parses complete decimal integers and reads environment variables through the same parsers. The
 * public parsers check the sign and the first digit, then a shared step checks the range and that
 * nothing is left over. The env readers treat a rejected text like an unset variable, so a caller
 * cannot tell the two apart.
 */
#include "core/env.h"

#include <charconv>
#include <cstdlib>

namespace zelk {

namespace {

template <class T>
std::optional<T> parse_env_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first non-digit, so only the end check rejects "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  return parse_env_digits<std::uint64_t>(text);
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Without this check "+-5" would lose its plus and then parse as -5.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a leading "-" itself, but not a "+".
  return parse_env_digits<std::int64_t>(text.front() == '-' ? text : digits);
}

std::uint64_t env_unsigned(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_unsigned(raw).value_or(fallback);
}

std::int64_t env_signed(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_signed(raw).value_or(fallback);
}

}  // namespace zelk
