#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers of the serving side's checks.
namespace zelk::agent {

// Decodes the code point at the start of `s` (well-formed UTF-8 assumed; a malformed byte
// reads as U+FFFD) and removes it from `s`.
char32_t next_code_point(std::string_view& s);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);

// The bytes as UTF-8 text, each malformed byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Every code point lowered by its Unicode simple lowercase mapping.
std::string unicode_lower(std::string_view s);

// A list as failure texts show it: ["a", "b\"c"], each entry quoted with escapes.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace zelk::agent
