#include "codec/text_forms.h"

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

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII runs are the common case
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

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace zelk::codec
