#include "codec/text_forms.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <utf8proc.h>

namespace zelk::codec {

namespace {

// Shortest round-trip digits of a finite, non-zero value and its decimal exponent, so that
// value == 0.digits * 10^(exponent)... here: digits d1d2..dn with value = d1.d2..dn * 10^(kk-1).
struct Digits {
  char buf[32];
  int len = 0;  // number of significant digits
  int kk = 0;   // 10^(kk-1) <= |v| < 10^kk
};

template <class F>
Digits shortest_digits(F v) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  // Form: d[.ddd]e[+-]xx
  Digits d;
  const char* p = tmp;
  const char* e = static_cast<const char*>(std::memchr(tmp, 'e', res.ptr - tmp));
  for (; p < e; ++p)
    if (*p != '.') d.buf[d.len++] = *p;
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exp10);
  // Trim trailing zeros of the mantissa (to_chars already gives the shortest form).
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  d.kk = exp10 + 1;
  return d;
}

// Lays out digits the way the shortest-float printer of JSON output does: positional within
// a window of magnitudes, exponent form outside it.
template <class F>
void append_pretty(std::string& out, F v, int max_kk, int min_kk) {
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(v);
  const int length = d.len, kk = d.kk, k = kk - length;
  std::string_view digits(d.buf, length);
  if (0 <= k && kk <= max_kk) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_json_float(std::string& out, double v) {
  append_pretty(out, v, 16, -5);
}
void append_json_float(std::string& out, float v) {
  append_pretty(out, v, 13, -6);
}

std::string json_float(double v) {
  std::string s;
  append_json_float(s, v);
  return s;
}

std::string positional_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) return out + "0.0";
  Digits d = shortest_digits(v);
  std::string_view digits(d.buf, d.len);
  if (d.kk <= 0) {
    out += "0.";
    out.append(-d.kk, '0');
    out += digits;
  } else if (d.kk >= d.len) {
    out += digits;
    out.append(d.kk - d.len, '0');
    out += ".0";
  } else {
    out += digits.substr(0, d.kk);
    out.push_back('.');
    out += digits.substr(d.kk);
  }
  return out;
}

namespace {

bool needs_unicode_escape(utf8proc_int32_t c) {
  if (c == ' ') return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_MN:  // combining marks (grapheme extenders)
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

// How many bytes s begins with that are all below 0x80 (whole characters, then): a word at a
// time, and a text of up to 8 bytes with at most two overlapping loads and no loop. The
// text's size when it is all ASCII.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;
  if (n >= 8) {
    std::uint64_t w;
    std::size_t i = 0;
    for (; n - i > 8; i += 8) {
      std::memcpy(&w, p + i, 8);
      if ((w & kHigh8) != 0) return i;
    }
    std::memcpy(&w, p + n - 8, 8);
    return (w & kHigh8) == 0 ? n : i;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0 ? n : 0;
  }
  if (n == 0) return 0;
  return ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0 ? n : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  // Names, ids and most values are plain ASCII: settled here.
  const std::size_t ascii = ascii_prefix(p, s.size());
  if (ascii == s.size()) return true;
  p += ascii;
  auto left = static_cast<utf8proc_ssize_t>(s.size() - ascii);
  while (left > 0) {
    // ASCII runs are the common case: eight bytes at a time, then one.
    if (left >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        left -= 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not UTF-8: the caller's text is always valid; show the byte anyway
      c = 0xFFFD;
      n = 1;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(c)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
    }
    p += n;
    left -= n;
  }
  out += "\"";
  return out;
}

namespace {

// The length of each byte's form inside a JSON string: 1 for bytes written as they are, 2
// for the short escapes (\" \\ \b \f \n \r \t), 6 for the other control characters
// (\u00XX).
constexpr std::array<std::uint8_t, 256> kJsonEscapeLength = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 2;
  return t;
}();

char* write_json_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      return p;
    case '\\':
      *p++ = '\\';
      return p;
    case '\b':
      *p++ = 'b';
      return p;
    case '\f':
      *p++ = 'f';
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xf];
      return p;
  }
}

// The bytes of an 8-byte little-endian word that need an escape in a JSON string ('"', '\\'
// or below 0x20), each marked by its high bit. Exact: no byte's test carries into the next.
std::uint64_t json_escape_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x) & kHigh; };
  const std::uint64_t control = ~(((w & kLow7) + kOnes * 0x60) | w) & kHigh;
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | control;
}

// Where the first byte that needs an escape sits; the text's size when none does.
std::size_t first_json_escape(const unsigned char* in, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (const std::uint64_t mask = json_escape_mask(w); mask != 0)
        return i + static_cast<std::size_t>(std::countr_zero(mask) / 8);
    }
  }
  for (; i < n; ++i)
    if (kJsonEscapeLength[in[i]] != 1) return i;
  return n;
}

}  // namespace

std::size_t first_json_escape(std::string_view s) {
  return first_json_escape(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

bool json_verbatim(std::string_view s) {
  // Plain ASCII words are settled here, eight bytes at a time; the rest, from the first word
  // with a byte to escape or a byte of 0x80 or more, goes the long way. The run before it is
  // whole characters, so the text is valid UTF-8 when that rest is.
  constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;
  std::size_t i = 0;
  std::uint64_t w;
  for (; s.size() - i >= 8; i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh8) != 0 || json_escape_mask(w) != 0) break;
  }
  // Plain words up to a rest shorter than a word: the text's last eight bytes (over words
  // already settled) settle that rest too.
  if (s.size() >= 8 && s.size() - i < 8) {
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    if ((w & kHigh8) == 0 && json_escape_mask(w) == 0) return true;
  }
  const std::string_view rest = s.substr(i);
  return first_json_escape(rest) == rest.size() && is_valid_utf8(rest);
}

// Texts without anything to escape (names, ids, most values) are copied whole. The others
// go in one pass, written straight into the string: room for two bytes per input byte from
// the first escape on (every escape but \u00XX) is made up front, more only when a control
// character without a short escape comes, and the string is cut to what was written at the
// end. The runs between escapes are found eight bytes at a time and copied whole.
void append_json_string(std::string& out, std::string_view s) {
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t used = out.size();
  std::size_t i = first_json_escape(in, n);
  if (i == n) {
    out.append(n + 2, '"');
    if (n != 0) std::memcpy(out.data() + used + 1, in, n);
    return;
  }
  out.resize(used + 1 + i + 2 * (n - i) + 1);
  char* p = out.data() + used;
  char* end = out.data() + out.size();
  *p++ = '"';
  std::size_t from = 0;  // start of the run not yet written
  // Before each run: room for two bytes per byte from its start on and the closing quote.
  while (i < n) {  // in[i] needs an escape
    std::memcpy(p, in + from, i - from);
    p += i - from;
    const unsigned char c = in[i];
    const std::size_t need = kJsonEscapeLength[c] + 2 * (n - i - 1) + 1;
    if (static_cast<std::size_t>(end - p) < need) {
      used = static_cast<std::size_t>(p - out.data());
      out.resize(used + need + 4 * (n - i));
      p = out.data() + used;
      end = out.data() + out.size();
    }
    p = write_json_escape(p, c);
    from = ++i;
    i += first_json_escape(in + i, n - i);
  }
  std::memcpy(p, in + from, n - from);
  p += n - from;
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace zelk::codec
