#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::identity::mnemonic::detail {

// The standard English mnemonic word list, in its order (which is also sorted), built into
// the program from mnemonic_english.txt. The words live in one block of text with a table of
// offsets, so the list holds no pointers the loader would have to relocate at every start.
class WordList {
 public:
  static constexpr std::size_t kSize = 2048;

  constexpr std::size_t size() const { return kSize; }
  // The word at index i (i < size()).
  std::string_view operator[](std::size_t i) const;
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[kSize - 1]; }
};

inline constexpr WordList kEnglishWords{};

}  // namespace zelk::identity::mnemonic::detail
