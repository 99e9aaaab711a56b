#pragma once

#include <span>
#include <string>

#include "core/datetime.h"

// Universally unique identifiers (RFC 9562) as 36 lowercase characters in the 8-4-4-4-12
// hyphenated form.
namespace zelk::uuid {

// Version 4: 122 random bits.
std::string v4();
// The same, written into `out` (for an id that is only copied on, such as into a message).
void v4(std::span<char, 36> out);

// Version 7: the Unix time in milliseconds of `at` (now by default) in the first 48 bits,
// then random bits, so ids made later sort later.
std::string v7();
std::string v7(DateTime at);

}  // namespace zelk::uuid
