#include "core/env.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace zelk {

namespace {

template <class T>
std::optional<T> parse_env_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  if (!negative) return parse_env_digits<std::int64_t>(text);
  std::string with_sign = "-" + std::string(text);
  return parse_env_digits<std::int64_t>(with_sign);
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
