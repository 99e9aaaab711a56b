/*
 * Scores how far two texts share words and orders scored candidates from highest to lowest. Texts
 * are split into sets of tokens at Unicode white space, decoding UTF-8 as they are read. Both
 * sorting routes are stable, so candidates with equal scores keep their incoming order.
 */
#include "discovery/find.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace zelk::discovery::find {
namespace {

bool is_white_space(char32_t c) {
  // The range ends at U+200A, so a zero-width space (U+200B) does not split a token.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i` (an invalid byte counts as one character that is not
// white space) and advances `i` past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xE3 >> 4 is 14, so three bytes.
  std::size_t len = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 1;
  // A sequence cut off by the end of the text is read as a single byte, so nothing past the end is
  // touched.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each further byte adds six bits: E3 80 80 gives 0x3000, the ideographic space.
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // Without this a stray byte 0x85 or 0xA0 would pass for the white space character of that value.
  if (len == 1 && b0 >= 0x80) c = 0xFFFD;
  i += len;
  return c;
}

// The tokens are views into s, so the set may be used only while that text lives.
std::unordered_set<std::string_view> tokens(std::string_view s) {
  std::unordered_set<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // Kept before next_char moves on, so a token ends ahead of the white space that closes it.
    const std::size_t at = i;
    const char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.insert(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.insert(s.substr(start));
  return out;
}

bool higher(const ScoredCandidate& a, const ScoredCandidate& b) {
  return a.score > b.score;
}

}  // namespace

float jaccard_similarity(std::string_view a, std::string_view b) {
  const auto ta = tokens(a);
  const auto tb = tokens(b);
  const auto& small = ta.size() <= tb.size() ? ta : tb;
  const auto& large = ta.size() <= tb.size() ? tb : ta;
  std::size_t inter = 0;
  for (const auto& t : small) inter += large.count(t);
  // "a b c" and "b c d" share 2 tokens, so the union is 3 + (3 - 2) = 4 and the score 0.5.
  // Repeated words count once.
  const std::size_t uni = large.size() + (small.size() - inter);
  // Two texts without tokens score 0 instead of dividing zero by zero.
  if (uni == 0) return 0.0f;
  return static_cast<float>(inter) / static_cast<float>(uni);
}

void insertion_sort_by_score_desc(std::vector<ScoredCandidate>& candidates) {
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    ScoredCandidate moving = std::move(candidates[i]);
    std::size_t j = i;
    // Strictly higher, so an equal score stops the shift and the earlier candidate stays ahead.
    while (j > 0 && higher(moving, candidates[j - 1])) {
      candidates[j] = std::move(candidates[j - 1]);
      --j;
    }
    candidates[j] = std::move(moving);
  }
}

void sort_by_score_desc(std::vector<ScoredCandidate>& candidates) {
  if (candidates.size() <= 20) {
    insertion_sort_by_score_desc(candidates);
    return;
  }
  // stable_sort keeps ties as the insertion sort does, so crossing 20 candidates does not change
  // their order.
  std::stable_sort(candidates.begin(), candidates.end(), higher);
}

}  // namespace zelk::discovery::find
