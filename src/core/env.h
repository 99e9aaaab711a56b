#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Numeric settings from the environment (ZELK_*), read one way everywhere: a variable that
// is unset, empty or not a number in range gives the default.
namespace zelk {

// An unsigned decimal number with at most one leading "+" and nothing else around it; none
// for an empty, signed, non-numeric or overflowing text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A signed decimal number with at most one leading "+" or "-"; none when not one.
std::optional<std::int64_t> parse_signed(std::string_view text);

// The variable read with parse_unsigned / parse_signed; `fallback` when unset or unparsable.
std::uint64_t env_unsigned(const char* name, std::uint64_t fallback);
std::int64_t env_signed(const char* name, std::int64_t fallback);

}  // namespace zelk
