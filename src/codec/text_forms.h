#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text forms of numbers and strings that the program's wire texts and decoding failures use.
namespace zelk::codec {

// Shortest text that reads back to the same value, in the layout JSON output uses:
// "1.0", "0.5", "1e21", "1e-7", "-0.0". Callers write NaN and infinities as null themselves.
void append_json_float(std::string& out, double v);
void append_json_float(std::string& out, float v);
std::string json_float(double v);

// The same shortest digits, but always positional ("1000000000000000000000.0",
// "0.0000001") and "NaN", "inf", "-inf" for the others: the form decoding failures of
// binary messages use for a float they did not expect.
std::string positional_float(double v);

// A text between double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters ("\n", "\u{1}"): how failure texts quote a string they found.
std::string debug_quoted(std::string_view s);

// Whether s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Where the first byte of s sits that a JSON string escapes ('"', '\\', below 0x20); s's size
// when none does, and s goes into a JSON string as it is.
std::size_t first_json_escape(std::string_view s);

// Whether s goes into a JSON string as it is: valid UTF-8 with nothing to escape (as
// first_json_escape and is_valid_utf8 together, in one pass over the ASCII run it begins with).
bool json_verbatim(std::string_view s);

// Appends s as a JSON string (quotes included) with the escapes of JSON output.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zelk::codec
