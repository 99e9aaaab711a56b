/*
 * Finds subcommands and arguments in a command's declaration, and turns argument text into flags,
 * integers and floats. The lookups return pointers into the declaration's own lists, or null when
 * nothing matches, so they must not outlive it. The readers report bad text as an invalid_data
 * error, which `mismatch` can wrap with the argument's id.
 */
#include "cli/parser/command.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelk::cli::parser {

// Declaration order decides: a subcommand's name and aliases are all tried before the next one, so
// an earlier hidden alias wins over a later name.
const CommandDecl* CommandDecl::find_subcommand(std::string_view word) const {
  for (const CommandDecl& c : subcommands) {
    if (c.name == word) return &c;
    for (const std::string& a : c.visible_aliases)
      if (a == word) return &c;
    for (const std::string& a : c.hidden_aliases)
      if (a == word) return &c;
  }
  return nullptr;
}

const ArgDecl* CommandDecl::find_arg(std::string_view id) const {
  for (const ArgDecl& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

namespace detail {

Result<bool> read_flag(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Error("invalid flag value '" + std::string(text) + "'", Errc::invalid_data);
}

// Decimal digits with an optional leading plus sign; no minus, no blanks, no fraction.
Result<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  // Only one plus is dropped: "+7" reads as 7, but "++7" fails the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("cannot parse integer from empty string", Errc::invalid_data);
  for (char c : digits)
    if (c < '0' || c > '9') return Error("invalid digit found in string", Errc::invalid_data);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // On overflow from_chars leaves `n` at 0, which would pass the `max` test, so `ec` must be
  // checked too. With `max` 255, "256" parses but is refused here.
  if (ec == std::errc::result_out_of_range || n > max)
    return Error("number too large to fit in target type", Errc::invalid_data);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Error("invalid digit found in string", Errc::invalid_data);
  return n;
}

Result<float> read_f32(std::string_view text) {
  std::string s(text);
  // The words of infinity and not-a-number, in any case and with an optional sign.
  std::string word = s;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool negative = word.starts_with('-');
  // The sign leaves only `word`; `s` keeps it for strtof.
  if (negative || word.starts_with('+')) word.erase(0, 1);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  if (word == "nan") return std::numeric_limits<float>::quiet_NaN();
  // strtof alone would also take leading blanks and hexadecimal such as "0x10", so other
  // characters are refused first.
  bool ok = !s.empty();
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      ok = false;
  if (ok) {
    // A number too large for the type reads as infinity, one too small as zero.
    char* end = nullptr;
    float v = std::strtof(s.c_str(), &end);
    // strtof stops at the first character it cannot use; "1.5e" leaves the "e" unread and is
    // refused.
    if (end == s.c_str() + s.size()) return v;
  }
  return Error("invalid float literal", Errc::invalid_data);
}

// Keeps the message of `why` but replaces its code with Errc::other.
Error mismatch(const ArgDecl& a, const Error& why) {
  return Error("Mismatch between definition and access of `" + a.id + "`. " + why.message(),
               Errc::other);
}

Error missing_required_field(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               Errc::invalid_data);
}

// Underscores stay: "max_size" becomes "MAX_SIZE".
std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string hyphen_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace detail
}  // namespace zelk::cli::parser
