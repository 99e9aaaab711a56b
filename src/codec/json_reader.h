#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/content.h"
#include "codec/failure.h"

namespace zelk::codec {

// A pull reader over one JSON text with the grammar, limits and failure texts of the
// program's JSON bodies and files: every failure it raises ends with " at line L column C"
// (the line counted from 1, the column as the bytes read on that line). Nesting is limited
// to 128 arrays and objects. Used by the typed decoders; DecodeFailure is thrown on error.
class JsonReader {
 public:
  static constexpr Flavor flavor = Flavor::json;

  // A number as the grammar produced it: non-negative integers that fit 64 bits, negative
  // ones that fit, everything else as a double.
  struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    Unexpected unexpected() const;
  };

  explicit JsonReader(std::string_view text) : s_(text) {}

  // Skips white space; returns the next byte without consuming it, or -1 at the end.
  int peek_value();
  // Like peek_value, but the end of input is "EOF while parsing a value".
  char require_value();

  void expect_null();  // the literal null
  bool read_bool(std::string_view expecting);
  Number read_number(std::string_view expecting);
  // Reads a string value; the view lives at least until the next read (it shows the text
  // itself, or scratch storage when the string had escapes).
  std::string_view read_string(std::string_view expecting);
  // Reads `null` and returns true, or leaves anything else in place and returns false.
  bool read_null_if_present();

  // Consumes the value at hand only to describe it in an "invalid type" failure, then
  // raises that failure.
  [[noreturn]] void fail_invalid_type_here(std::string_view expecting);

  // Objects and arrays. begin_* consume the opening bracket (counting nesting); next_key and
  // next_element move past separators (`first` is the caller's flag for the open bracket,
  // initially true) and return false at the closing bracket, which end_* consumes.
  void begin_object();
  bool next_key(bool& first, std::string& key);  // colon() must follow before the value
  void colon();
  void end_object();
  void begin_array();
  bool next_element(bool& first);
  void end_array();
  // Gives a failure raised inside an object or array its position the way the text reader
  // reports it: after the closing bracket when it is next, else where reading stopped.
  void position_inside(DecodeFailure& f, char closing);

  // Whole values.
  void skip_value();
  void read_json(nlohmann::json& out);
  Content read_content();

  // After the top-level value only white space may follow ("trailing characters").
  void finish();

  // Member paths of request bodies ("participants[2].capId"), kept only once tracking is on.
  // A member is pushed before its value is read and popped after it was read, so after a
  // failure the path still names the member that failed.
  void track_paths() { tracking_ = true; }
  void push_key(std::string_view key) {
    if (tracking_) push_segment(key, 0, false);
  }
  void push_index(std::size_t index) {
    if (tracking_) push_segment({}, index, true);
  }
  void pop() {
    if (!tracking_) return;
    --depth_;
    if (depth_ >= kInPlace) far_.pop_back();
  }
  std::string path() const;

  // Appends the current position to a failure raised elsewhere (once).
  void position(DecodeFailure& f) const;
  // Raises a failure at the current position.
  [[noreturn]] void raise(std::string message) const { error(std::move(message)); }
  // Raises a failure whose position includes the byte at hand.
  [[noreturn]] void raise_at_next(std::string message) const { peek_error(std::move(message)); }

 private:
  struct Position {
    std::size_t line, column;
  };
  Position position_of(std::size_t index) const;
  [[noreturn]] void error(std::string msg) const;       // at the current index
  [[noreturn]] void peek_error(std::string msg) const;  // including the byte at hand
  void parse_ident(std::string_view rest);
  Number parse_integer(bool positive);
  Number parse_number(bool positive, std::uint64_t significand, std::size_t start);
  Number finish_float(std::size_t start);
  std::string_view parse_string(bool keep = true);
  void parse_escape();
  void enter();
  void leave() { ++depth_left_; }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  std::string scratch_;

  struct Segment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  void push_segment(std::string_view key, std::size_t index, bool is_index);

  // The path: its first segments in place (a request body is seldom deeper, and a member's
  // key takes the room of the one before it), deeper ones on the heap.
  static constexpr std::size_t kInPlace = 8;
  bool tracking_ = false;
  std::size_t depth_ = 0;
  std::array<Segment, kInPlace> near_{};
  std::vector<Segment> far_;
};

}  // namespace zelk::codec
