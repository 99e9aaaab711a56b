#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/content.h"
#include "codec/failure.h"
#include "codec/text_forms.h"

namespace zelk::codec {

// Writes CBOR items: shortest heads, definite lengths only, 32-bit floats always as 0xfa,
// doubles (0xfb) only inside free-form JSON values, whose null becomes an empty array (on the
// wire) or stays null (as the step to a document format that has null).
class CborWriter {
 public:
  enum class JsonNull : std::uint8_t { empty_array, null };

  explicit CborWriter(std::vector<std::uint8_t>& out, JsonNull json_null = JsonNull::empty_array)
      : out_(out), json_null_(json_null) {}

  void head(std::uint8_t major, std::uint64_t arg);
  void map_head(std::size_t pairs) { head(5, pairs); }
  void array_head(std::size_t items) { head(4, items); }
  void text(std::string_view s);
  void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  void number(std::uint64_t v) { head(0, v); }
  void number(std::int64_t v);
  void number(float v);
  void number(double v);
  // A free-form value: null as 0x80, numbers that are not integers as 0xfb doubles, object
  // members in the order the value holds them (ascending by key).
  void value(const nlohmann::json& v);

 private:
  std::vector<std::uint8_t>& out_;
  JsonNull json_null_;
};

// Reads CBOR items straight from a buffer, strictly by the type the caller expects: the
// direct decoding of plain structures in binary messages. Items the program never accepts
// (tags other than big integers, half floats, simple values) fail as unsupported, malformed
// items as invalid data, and input that ends inside an item as unexpected end of input.
// Nesting is bounded by a budget of 256 units. DecodeFailure is thrown on error.
class CborReader {
 public:
  static constexpr Flavor flavor = Flavor::cbor;

  explicit CborReader(std::span<const std::uint8_t> in) : in_(in), reserve_left_(in.size()) {}

  // Remaining items of an open array or map; nullopt while an indefinite one is open.
  struct Open {
    std::optional<std::uint64_t> left;
  };

  bool read_bool();
  // An unsigned integer whose head carries at most max_bytes bytes of argument (1, 2, 4 or 8).
  std::uint64_t read_uint(int max_bytes, std::string_view expecting);
  std::int64_t read_int(std::string_view expecting);
  float read_f32();
  double read_f64();
  // A text string, read in place: the input's own bytes (an indefinite one's joined chunks).
  std::string_view read_text() {
    // The common case without a call to the general reader: a definite text whose length sits
    // in the initial byte or in the one after it. Anything else, and every failure, goes the
    // general way from the same place.
    if (budget_ != 0 && i_ < in_.size()) {
      const std::uint8_t b = in_[i_];
      std::size_t at = i_ + 1, len = 0;
      if (b >= 0x60 && b < 0x78)
        len = b - 0x60u;
      else if (b == 0x78 && at < in_.size())
        len = in_[at++];
      else
        return read_text_general();
      if (in_.size() - at >= len) {
        const std::string_view s(reinterpret_cast<const char*>(in_.data() + at), len);
        if (is_valid_utf8(s)) {
          i_ = at + len;
          return s;
        }
      }
    }
    return read_text_general();
  }
  bool read_null_if_present();  // null or undefined

  Open begin_map();
  Open begin_array();
  bool next(Open& open);  // another element or pair follows
  void end();             // after next() returned false

  // How many of the `declared` items of an open array or map to reserve room for, each item
  // taking at least `min_bytes` of input: none when the rest of the input cannot hold them
  // (reading them fails anyway), and over the whole input no more items in all than it has
  // bytes. Counts a peer declares then never make room beyond what its input could fill,
  // however deeply they nest.
  std::size_t reservable(std::uint64_t declared, std::size_t min_bytes) {
    if (declared > (in_.size() - i_) / min_bytes || declared > reserve_left_) return 0;
    reserve_left_ -= static_cast<std::size_t>(declared);
    return static_cast<std::size_t>(declared);
  }

  // Skips one item; items the program never accepts fail here as anywhere. While checked
  // skips are on, both skips accept only what read_content does (see CheckedSkips).
  void skip_value();
  // Skips one well-formed item whatever it holds: tags, half floats and simple values
  // included. Malformed input and input that ends inside the item still fail.
  void skip_any_value();
  void read_json(nlohmann::json& out);
  Content read_content();

  std::size_t offset() const { return i_; }

  // A place in the input to come back to, with the nesting budget and room to reserve it had.
  struct Mark {
    std::size_t offset;
    int budget;
    std::size_t reserve_left;
  };
  Mark mark() const { return {i_, budget_, reserve_left_}; }
  void rewind(Mark m) {
    i_ = m.offset;
    budget_ = m.budget;
    reserve_left_ = m.reserve_left;
  }

  // While one lives, skipped items are checked as read_content checks them (text is UTF-8,
  // negative integers in range, no tags): an item read straight then succeeds only where
  // reading it buffered would.
  class CheckedSkips {
   public:
    explicit CheckedSkips(CborReader& r) : r_(r), was_(r.checked_skips_) {
      r.checked_skips_ = true;
    }
    ~CheckedSkips() { r_.checked_skips_ = was_; }
    CheckedSkips(const CheckedSkips&) = delete;
    CheckedSkips& operator=(const CheckedSkips&) = delete;

   private:
    CborReader& r_;
    bool was_;
  };

 private:
  struct Head {
    std::uint8_t major, info;
    std::uint64_t arg;
    int arg_bytes;  // 0 when the argument sat in the initial byte
    bool indefinite;
  };
  // With `any`, tags, half floats and simple values are read like any other head.
  Head read_head(bool any = false);
  void skip(bool any);
  int peek_byte() const { return i_ < in_.size() ? in_[i_] : -1; }
  void take_unit();
  void give_unit() { ++budget_; }
  std::string_view read_string_body(const Head& h, std::string& joined);
  std::string_view read_text_general();
  [[noreturn]] void bignum_failure(const Head& h, std::string_view expecting);
  [[noreturn]] void mismatch(std::string_view want, const Head& h);

  std::span<const std::uint8_t> in_;
  std::size_t i_ = 0;
  int budget_ = 256;
  std::size_t reserve_left_;  // items the input's declared counts may still reserve room for
  bool checked_skips_ = false;
  std::string joined_;
};

[[noreturn]] void fail_eof();

}  // namespace zelk::codec
