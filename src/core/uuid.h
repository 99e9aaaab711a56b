#pragma once

#include <string>

#include "core/datetime.h"

// Universally unique identifiers (RFC 9562) as 36 lowercase characters in the 8-4-4-4-12
// hyphenated form.
namespace zelk::uuid {

// Version 4: 122 random bits.
std::string v4();

// Version 7: the Unix time in milliseconds of `at` (now by default) in the first 48 bits,
// then random bits, so ids made later sort later.
std::string v7();
std::string v7(DateTime at);

}  // namespace zelk::uuid
