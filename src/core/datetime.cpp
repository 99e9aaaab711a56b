/*
 * Converts between UTC time points with nanosecond precision, RFC 3339 text and Unix milliseconds.
 * Formatting splits a time into whole seconds and a fraction, and takes the date and time part
 * from a per-thread copy when the second is the same as last time. Parsing runs a Cursor over the
 * text from left to right, checks the syntax to the end, then the ranges, and finally subtracts
 * the offset. Syntax errors are therefore reported ahead of an impossible date.
 */
#include "core/datetime.h"

#include <cstring>

namespace zelk {

namespace {

using namespace std::chrono;

constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kTooShort[] = "premature end of input";
constexpr char kTooLong[] = "trailing input";
constexpr char kOutOfRange[] = "input is out of range";

// A position in the text that moves only past accepted characters. The parser also reads `s` and
// `i` directly where a part is optional.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  // Reads exactly n digits.
  Result<int> digits(int n) {
    // The result is an int, so `n` must stay small; the parser asks for 2 or 4.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return Error(kTooShort);
      char c = s[i];
      if (c < '0' || c > '9') return Error(kInvalid);
      v = v * 10 + (c - '0');
      ++i;
    }
    return v;
  }
  Result<void> expect(std::string_view any_of) {
    if (at_end()) return Error(kTooShort);
    // `any_of` is a set of alternatives, not a word: "Tt " accepts one of three separators.
    if (any_of.find(s[i]) == std::string_view::npos) return Error(kInvalid);
    ++i;
    return ok();
  }
};

}  // namespace

DateTime now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

namespace {

// Writes v as exactly `width` decimal digits, zero-padded on the left.
char* put_digits(char* p, unsigned long long v, int width) {
  // Filled from the right, so 7 with width 2 gives "07". Digits beyond the width would be lost, so
  // the caller must pass a width that fits.
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Writes the fraction of a second (none, or 3, 6 or 9 digits as it needs) and the offset after
// the seconds at `p`; the length of the whole text from `buf`.
std::size_t finish_rfc3339(char* buf, char* p, long long frac, bool offset_suffix) {
  // Picks the shortest of the three lengths that loses nothing: 500,000,000 ns gives ".500",
  // 1,500,000 gives ".001500" and 1 gives ".000000001".
  if (frac != 0) {
    *p++ = '.';
    if (frac % 1'000'000 == 0)
      p = put_digits(p, static_cast<unsigned long long>(frac / 1'000'000), 3);
    else if (frac % 1'000 == 0)
      p = put_digits(p, static_cast<unsigned long long>(frac / 1'000), 6);
    else
      p = put_digits(p, static_cast<unsigned long long>(frac), 9);
  }
  if (offset_suffix) {
    std::memcpy(p, "+00:00", 6);
    p += 6;
  } else {
    *p++ = 'Z';
  }
  return static_cast<std::size_t>(p - buf);
}

}  // namespace

std::string format_rfc3339(DateTime t, bool offset_suffix) {
  char buf[kRfc3339Max];
  // The formatter writes no terminating null, so the string is built from the returned length.
  return std::string(buf, format_rfc3339_to(buf, t, offset_suffix));
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of the last whole second this thread wrote with a four-digit year:
// the times written one after another mostly fall in the same second.
struct SecondText {
  long long second = 0;
  // Needed because second 0 is a real time, the start of 1970, and cannot stand for "nothing
  // stored".
  bool valid = false;
  char text[19];
};
// One copy per thread, so formatting needs no lock.
thread_local SecondText t_last_second;

}  // namespace

std::size_t format_rfc3339_to(char* buf, DateTime t, bool offset_suffix) {
  // Rounds down, not toward zero, so the fraction is never negative. Half a second before 1970
  // becomes second -1 plus 500,000,000 ns, written 1969-12-31T23:59:59.500Z.
  const auto whole = floor<seconds>(t);
  const long long second = whole.time_since_epoch().count();
  const long long frac = (t - whole).count();
  SecondText& last = t_last_second;
  // Only the part up to the seconds is reused; the fraction and suffix may differ between calls
  // and are written anew.
  if (last.valid && last.second == second) {
    std::memcpy(buf, last.text, sizeof last.text);
    return finish_rfc3339(buf, buf + sizeof last.text, frac, offset_suffix);
  }
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;  // nanoseconds into the day
  auto ns_total = tod.count();
  long long secs = ns_total / 1'000'000'000;
  int year = static_cast<int>(ymd.year());
  char* p = buf;
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<unsigned>(year), 4);
  } else {
    // Outside four digits: a sign and at least four digits ("+10000", "-0001").
    *p++ = year < 0 ? '-' : '+';
    // Negating as unsigned avoids signed overflow.
    unsigned magnitude = year < 0 ? 0u - static_cast<unsigned>(year) : static_cast<unsigned>(year);
    int width = 4;
    // Adds one place for each digit above four: 123456 / 10000 = 12 takes two rounds, giving width
    // 6.
    for (unsigned rest = magnitude / 10000; rest != 0; rest /= 10) ++width;
    p = put_digits(p, magnitude, width);
  }
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned long long>(secs / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned long long>(secs / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned long long>(secs % 60), 2);
  // Other years are not stored, since their sign makes the text longer than the 19 characters
  // kept.
  if (year >= 0 && year <= 9999) {
    last.second = second;
    last.valid = true;
    std::memcpy(last.text, buf, sizeof last.text);
  }
  return finish_rfc3339(buf, p, frac, offset_suffix);
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int year = ZELK_TRY(c.digits(4));
  ZELK_TRY(c.expect("-"));
  int month = ZELK_TRY(c.digits(2));
  ZELK_TRY(c.expect("-"));
  int dayv = ZELK_TRY(c.digits(2));
  ZELK_TRY(c.expect("Tt "));
  int hour = ZELK_TRY(c.digits(2));
  ZELK_TRY(c.expect(":"));
  int minute = ZELK_TRY(c.digits(2));
  ZELK_TRY(c.expect(":"));
  int second = ZELK_TRY(c.digits(2));
  long long nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      // Digits after the ninth are read but dropped, so the value is cut off, not rounded.
      if (count < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    // A point needs a digit after it: a text ending in "." is too short, while ".Z" has an invalid
    // character.
    if (count == 0) return Error(c.at_end() ? kTooShort : kInvalid);
    // Scales to nanoseconds: ".5" gives 5 with count 1, and eight rounds make it 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
  }
  // The offset is mandatory; a time without one is refused.
  if (c.at_end()) return Error(kTooShort);
  int offset_minutes = 0;
  char z = c.s[c.i++];
  if (z == '+' || z == '-') {
    int oh = ZELK_TRY(c.digits(2));
    // The colon is optional, so "+05:30" and "+0530" both give 330 minutes.
    if (!c.at_end() && c.s[c.i] == ':') ++c.i;
    int om = ZELK_TRY(c.digits(2));
    if (oh > 23 || om > 59) return Error(kOutOfRange);
    offset_minutes = (z == '+' ? 1 : -1) * (oh * 60 + om);
  } else if (z != 'Z' && z != 'z') {
    return Error(kInvalid);
  }
  if (!c.at_end()) return Error(kTooLong);

  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(dayv))};
  // ok() refuses days the month lacks, such as 30 February. Second 60 is let through for leap
  // seconds and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return Error(kOutOfRange);
  DateTime t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  // The text gives local time, so the offset is subtracted to reach UTC: 12:00+05:30 becomes
  // 06:30.
  return t - minutes(offset_minutes);
}

std::int64_t unix_millis(DateTime t) {
  // duration_cast cuts toward zero, so 1.5 ms before 1970 gives -1.
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

DateTime from_unix_millis(std::int64_t ms) {
  return DateTime(milliseconds(ms));
}

}  // namespace zelk
