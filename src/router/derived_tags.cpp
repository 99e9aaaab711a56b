/*
 * Scores a search text against a cap's tags by substring, after both sides go through the same
 * lower-casing. The query is decoded to code points, lowered and cut into tokens; a tag entry is
 * lowered whole and searched for those tokens as UTF-8 bytes. The two sides must keep sharing one
 * lowering, or a token could miss the text it was typed to match.
 */
#include "router/derived_tags.h"

#include <string>
#include <vector>

#include <utf8proc.h>

namespace zelk::router::derived_tags {
namespace {

// The code points of a UTF-8 text (an invalid byte gives U+FFFD).
std::vector<utf8proc_int32_t> code_points(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      // utf8proc_iterate reports a bad sequence with a negative length, so the step is set to one
      // byte by hand; otherwise the loop would walk backwards.
      c = 0xFFFD;
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Full lower-casing: the one mapping that grows (U+0130) is written out.
std::vector<utf8proc_int32_t> lowered(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  for (auto c : code_points(s)) {
    if (c == 0x130) {
      out.push_back('i');
      // U+0307 is a combining mark, which alphanumeric() refuses, so in a query it also ends the
      // piece: U+0130 followed by "stanbul" gives "i", too short to keep, and the token "stanbul".
      out.push_back(0x307);
    } else {
      out.push_back(utf8proc_tolower(c));
    }
  }
  return out;
}

std::string to_utf8(const std::vector<utf8proc_int32_t>& cps) {
  std::string out;
  for (auto c : cps) append_utf8(out, c);
  return out;
}

bool alphanumeric(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> tokens(std::string_view query) {
  std::vector<std::string> out;
  std::vector<utf8proc_int32_t> piece;
  auto flush = [&] {
    // The length counts code points, not bytes. "Fix PDFs in C++" gives "fix" and "pdfs", while
    // "in" and "c" are dropped.
    if (piece.size() >= 3) out.push_back(to_utf8(piece));
    piece.clear();
  };
  for (auto c : lowered(query)) {
    if (alphanumeric(c))
      piece.push_back(c);
    else
      flush();
  }
  // The last piece has no separator behind it to push it out.
  flush();
  return out;
}

std::uint32_t count(const std::vector<std::string>& entries, const std::vector<std::string>& toks) {
  std::uint32_t n = 0;
  for (const auto& e : entries) {
    const std::string low = to_utf8(lowered(e));
    for (const auto& t : toks)
      if (low.find(t) != std::string::npos) {
        ++n;
        break;
      }
  }
  return n;
}

}  // namespace

TagMatch match_query(std::string_view query, const protocol::DerivedTags& tags) {
  const auto toks = tokens(query);
  if (toks.empty()) return {};
  TagMatch m;
  m.positive = count(tags.can_do, toks) + count(tags.examples_yes, toks);
  m.negative = count(tags.cannot_do, toks) + count(tags.examples_no, toks);
  // Unsigned subtraction would wrap: 1 positive and 3 negative give -2 here, which then becomes 0.
  const auto net = static_cast<std::int32_t>(m.positive) - static_cast<std::int32_t>(m.negative);
  m.net = net > 0 ? static_cast<std::uint32_t>(net) : 0;
  return m;
}

}  // namespace zelk::router::derived_tags
