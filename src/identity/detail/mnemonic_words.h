#pragma once

#include <array>
#include <string_view>

namespace zelk::identity::mnemonic::detail {

// The standard English mnemonic word list, in its order (which is also sorted), built into
// the program from mnemonic_english.txt.
extern const std::array<std::string_view, 2048> kEnglishWords;

}  // namespace zelk::identity::mnemonic::detail
