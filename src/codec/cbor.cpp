/*
 * Encodes values as CBOR into a byte buffer and decodes them from an input held in memory. Writing
 * sends each item through a head of major type and argument, followed by its content. Reading does
 * the reverse through read_head, which advances the shared position and rejects unsupported forms,
 * while a shared budget limits nesting: a read takes units on entry and gives them back on
 * success. The fail functions do not return, so a failed read leaves position and budget where
 * they stood. Whole values can be skipped, read as JSON or buffered as Content.
 */
#include "codec/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>
#include <utility>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "codec/text_forms.h"

namespace zelk::codec {

// ---- writing ----

namespace {

// The head of an item, shortest form, into `buf` (room for 9 bytes); its length.
std::size_t head_bytes(std::uint8_t* buf, std::uint8_t major, std::uint64_t arg) {
  // The major type fills the top three bits and the low five hold the argument or a width code.
  // Major 3 with argument 300 becomes 0x79 0x01 0x2c, a length of 3.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    buf[0] = static_cast<std::uint8_t>(m | arg);
    return 1;
  }
  int bytes;
  if (arg <= 0xff) {
    buf[0] = m | 24;
    bytes = 1;
  } else if (arg <= 0xffff) {
    buf[0] = m | 25;
    bytes = 2;
  } else if (arg <= 0xffffffffULL) {
    buf[0] = m | 26;
    bytes = 4;
  } else {
    buf[0] = m | 27;
    bytes = 8;
  }
  // The argument follows with its most significant byte first, as CBOR requires.
  for (int k = 0; k < bytes; ++k)
    buf[1 + k] = static_cast<std::uint8_t>(arg >> (8 * (bytes - 1 - k)));
  return 1 + static_cast<std::size_t>(bytes);
}

}  // namespace

// Arguments below 24 fit in the first byte and skip the buffer; the bytes are the same as
// head_bytes would give.
void CborWriter::head(std::uint8_t major, std::uint64_t arg) {
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>((major << 5) | arg));
    return;
  }
  std::uint8_t buf[9];
  const std::size_t n = head_bytes(buf, major, arg);
  out_.insert(out_.end(), buf, buf + n);
}

// The bytes are written as given, without a UTF-8 check, so the caller must pass valid UTF-8: the
// reader refuses a text string that is not. "abc" becomes 0x63 followed by its three bytes.
void CborWriter::text(std::string_view s) {
  // Most texts (names, tags, short values) have a one-byte head, which goes in as one byte;
  // the bytes go in as one block of bytes (a range of char would be copied one by one).
  if (s.size() < 24) {
    out_.push_back(static_cast<std::uint8_t>(0x60 | s.size()));
  } else {
    std::uint8_t buf[9];
    const std::size_t h = head_bytes(buf, 3, s.size());
    out_.insert(out_.end(), buf, buf + h);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  out_.insert(out_.end(), bytes, bytes + s.size());
}

// A negative v is stored as -1 - v, which cannot overflow even for INT64_MIN. For example, -500 is
// written as major 1 with argument 499: 0x39 0x01 0xf3.
void CborWriter::number(std::int64_t v) {
  if (v >= 0)
    head(0, static_cast<std::uint64_t>(v));
  else
    head(1, static_cast<std::uint64_t>(-1 - v));
}

void CborWriter::number(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  out_.push_back(0xfa);
  for (int k = 3; k >= 0; --k) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

// Written with all 8 bytes even when a float would hold the value exactly.
void CborWriter::number(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  out_.push_back(0xfb);
  for (int k = 7; k >= 0; --k) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

void CborWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // The number cases follow the kind the JSON value holds, so a floating 1.0 stays a float and
  // does not turn into an integer.
  switch (v.type()) {
    case T::null:
      if (json_null_ == JsonNull::null) {
        null();
        return;
      }
      [[fallthrough]];
    case T::discarded:
    case T::binary:
      // 0x80 is an array of length zero; a null takes this form too unless the writer is set to
      // write real nulls.
      out_.push_back(0x80);
      return;
    case T::boolean:
      boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      number(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      number(v.get<std::int64_t>());
      return;
    case T::number_float:
      number(v.get<double>());
      return;
    case T::string:
      text(v.get_ref<const std::string&>());
      return;
    case T::array:
      array_head(v.size());
      for (const auto& e : v) value(e);
      return;
    case T::object: {
      // The members straight from the map: items() would build index texts per member.
      const auto& members = v.get_ref<const nlohmann::json::object_t&>();
      map_head(members.size());
      for (const auto& [k, e] : members) {
        text(k);
        value(e);
      }
      return;
    }
  }
}

// ---- reading ----

namespace {

const char* major_name(std::uint8_t major) {
  static constexpr const char* kNames[] = {
      "unsigned integer", "negative integer", "byte string", "text string", "array", "map", "tag",
      "simple value"};
  // The mask keeps the index inside the table of eight names.
  return kNames[major & 7];
}

// The decimal text of a big-endian unsigned integer of up to 16 bytes.
std::string big_decimal(std::string_view be, bool negative) {
  unsigned __int128 v = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended and set all the higher bits.
  for (char c : be) v = (v << 8) | static_cast<unsigned char>(c);
  // Bytes 01 00 give 256; under the negative tag that means -1 - 256, so the magnitude becomes 257
  // and the text "-257".
  if (negative) v += 1;  // -1 - n, shown by magnitude
  std::string digits;
  // The body runs at least once, so zero, or an empty byte string, gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

void fail_eof() {
  fail("unexpected end of input", Errc::unexpected_eof);
}

// Each item costs one unit while it is being read, and a container a second one for its contents.
// With a budget of 4, two nested arrays use it up and an integer inside the inner one fails.
void CborReader::take_unit() {
  if (budget_ == 0) fail("nesting too deep", Errc::invalid_data);
  --budget_;
}

// Reads the first byte and its argument. With any set, the checks for unsupported simple values
// and tags are left out, but truncated, reserved and misplaced forms still fail.
CborReader::Head CborReader::read_head(bool any) {
  if (i_ >= in_.size()) fail_eof();
  std::uint8_t b = in_[i_++];
  Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 31), 0, 0, false};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Codes 24 to 27 mean 1, 2, 4 or 8 argument bytes: 26 gives 1 << 2 = 4.
    h.arg_bytes = 1 << (h.info - 24);
    if (in_.size() - i_ < static_cast<std::size_t>(h.arg_bytes)) fail_eof();
    for (int k = 0; k < h.arg_bytes; ++k) h.arg = (h.arg << 8) | in_[i_++];
  } else if (h.info == 31) {
    // next and read_string_body consume the break that closes an item, so one that arrives here
    // stands where a value should be.
    if (h.major == 7) fail("unexpected break", Errc::unsupported);
    if (h.major < 2 || h.major == 6)
      fail("indefinite length on " + std::string(major_name(h.major)), Errc::invalid_data);
    h.indefinite = true;
  } else {
    fail("reserved additional information", Errc::invalid_data);
  }
  if (any) return h;
  // Accepted are false, true, null, undefined and floats of 32 or 64 bits.
  if (h.major == 7) {
    switch (h.info) {
      case 20:
      case 21:
      case 22:
      case 23:
      case 26:
      case 27:
        break;
      case 25:
        fail("half-precision float is not supported", Errc::unsupported);
      default:
        fail("simple value is not supported", Errc::unsupported);
    }
  }
  if (h.major == 6 && h.arg != 2 && h.arg != 3)
    fail("tag " + std::to_string(h.arg) + " is not supported", Errc::unsupported);
  return h;
}

// Does not return. The message names only the found major type, so a float in place of a boolean
// reads "expected boolean, found simple value".
void CborReader::mismatch(std::string_view want, const Head& h) {
  fail("expected " + std::string(want) + ", found " + major_name(h.major), Errc::invalid_data);
}

// Called once the tag head is consumed, and always ends in a failure; switches that call it rely
// on this to avoid running into the next case. The bytes 0xc2 0x41 0x05 are reported as integer
// `5` as u128.
void CborReader::bignum_failure(const Head& h, std::string_view expecting) {
  // A tag 2 or 3 carries a byte string; the value is shown the way big integers are.
  Head inner = read_head();
  if (inner.major != 2 || inner.indefinite) mismatch("byte string", inner);
  if (in_.size() - i_ < inner.arg) fail_eof();
  std::string_view be(reinterpret_cast<const char*>(in_.data() + i_), inner.arg);
  while (!be.empty() && be.front() == 0) be.remove_prefix(1);
  // Checked after the leading zeros are gone, so padding does not count; 16 bytes is what the
  // 128-bit integer in big_decimal holds.
  if (be.size() > 16) fail("big integer too large", Errc::invalid_data);
  bool neg = h.arg == 3;
  fail_invalid_type(
      Unexpected::other("integer `" + big_decimal(be, neg) + "` as " + (neg ? "i128" : "u128")),
      expecting, flavor);
}

bool CborReader::read_bool() {
  take_unit();
  Head h = read_head();
  if (h.major == 6) bignum_failure(h, "a boolean");
  if (h.major != 7 || (h.info != 20 && h.info != 21)) mismatch("boolean", h);
  give_unit();
  return h.info == 21;
}

std::uint64_t CborReader::read_uint(int max_bytes, std::string_view expecting) {
  take_unit();
  Head h = read_head();
  if (h.major == 6) bignum_failure(h, expecting);
  if (h.major != 0) mismatch("unsigned integer", h);
  // The limit applies to the encoded width, not the value: with max_bytes 1, the number 5 sent as
  // 0x19 0x00 0x05 is refused.
  if (h.arg_bytes > max_bytes)
    fail("integer head wider than " + std::string(expecting), Errc::invalid_data);
  give_unit();
  return h.arg;
}

std::int64_t CborReader::read_int(std::string_view expecting) {
  take_unit();
  Head h = read_head();
  if (h.major == 6) bignum_failure(h, expecting);
  if (h.major != 0 && h.major != 1) mismatch("integer", h);
  // One bound serves both signs, since argument INT64_MAX under major 1 is INT64_MIN. Larger
  // arguments fail with a different message for each sign.
  if (h.arg > static_cast<std::uint64_t>(INT64_MAX)) {
    if (h.major == 1) fail("negative integer out of range", Errc::invalid_data);
    fail_invalid_value(Unexpected::unsigned_int(h.arg), expecting, flavor);
  }
  give_unit();
  auto v = static_cast<std::int64_t>(h.arg);
  return h.major == 0 ? v : -1 - v;
}

float CborReader::read_f32() {
  take_unit();
  Head h = read_head();
  if (h.major != 7 || h.info != 26) mismatch("32-bit float", h);
  give_unit();
  auto bits = static_cast<std::uint32_t>(h.arg);
  // Buffering holds a float as a double, which quiets a signalling NaN; a value read straight
  // in place of a buffered one is read the same.
  if (checked_skips_ && std::isnan(std::bit_cast<float>(bits))) bits |= 0x00400000u;
  return std::bit_cast<float>(bits);
}

double CborReader::read_f64() {
  take_unit();
  Head h = read_head();
  // A 32-bit float is accepted as well, because widening it to double loses nothing; integers are
  // not converted.
  if (h.major == 7 && h.info == 26) {
    give_unit();
    return std::bit_cast<float>(static_cast<std::uint32_t>(h.arg));
  }
  if (h.major != 7 || h.info != 27) mismatch("float", h);
  give_unit();
  return std::bit_cast<double>(h.arg);
}

// Returns a view into the input for a definite string, or into joined for an indefinite one, which
// is valid only until that buffer is used again. UTF-8 is left to the caller.
std::string_view CborReader::read_string_body(const Head& h, std::string& joined) {
  if (!h.indefinite) {
    // Comparing with the remaining bytes avoids adding the declared length to the position, a sum
    // that a huge length could wrap.
    if (in_.size() - i_ < h.arg) fail_eof();
    std::string_view s(reinterpret_cast<const char*>(in_.data() + i_), h.arg);
    i_ += h.arg;
    return s;
  }
  joined.clear();
  for (;;) {
    if (i_ >= in_.size()) fail_eof();
    // The break is looked for before a head is read, because read_head treats it as an error.
    if (in_[i_] == 0xff) {
      ++i_;
      return joined;
    }
    Head chunk = read_head();
    if (chunk.major != h.major || chunk.indefinite)
      fail("bad chunk in indefinite string", Errc::invalid_data);
    if (in_.size() - i_ < chunk.arg) fail_eof();
    joined.append(reinterpret_cast<const char*>(in_.data() + i_), chunk.arg);
    i_ += chunk.arg;
  }
}

std::string_view CborReader::read_text_general() {
  take_unit();
  Head h = read_head();
  if (h.major != 3) mismatch("text string", h);
  std::string_view s = read_string_body(h, joined_);
  // Checked on the joined text, so a character split between two chunks is accepted: 0xc3 in one
  // and 0xa9 in the next form one letter.
  if (!is_valid_utf8(s)) fail("text is not valid UTF-8", Errc::invalid_data);
  give_unit();
  return s;
}

// Consumes a null or undefined and otherwise leaves the input untouched. It takes no unit, but
// still fails on a spent budget as other items do.
bool CborReader::read_null_if_present() {
  int b = peek_byte();
  if (b != 0xf6 && b != 0xf7) return false;
  if (budget_ == 0) fail("nesting too deep", Errc::invalid_data);
  ++i_;
  return true;
}

// The caller then loops on next, reading a key and a value each time it returns true, and calls
// end once it returns false. An empty left marks an indefinite length; otherwise it counts pairs.
CborReader::Open CborReader::begin_map() {
  take_unit();
  Head h = read_head();
  if (h.major != 5) mismatch("map", h);
  take_unit();
  return Open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
}

CborReader::Open CborReader::begin_array() {
  take_unit();
  Head h = read_head();
  if (h.major != 4) mismatch("array", h);
  take_unit();
  return Open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
}

// A declared count of 2 gives true, true, false. For an indefinite length false also consumes the
// break, so a further call would look at bytes after the container.
bool CborReader::next(Open& open) {
  if (open.left) {
    if (*open.left == 0) return false;
    --*open.left;
    return true;
  }
  if (i_ >= in_.size()) fail_eof();
  if (in_[i_] == 0xff) {
    ++i_;
    return false;
  }
  return true;
}

void CborReader::end() {
  // Returns both units taken by begin_map or begin_array, so it must run exactly once for each
  // successful begin.
  budget_ += 2;
}

// With checked_skips_ the value is decoded in full and dropped, so errors that plain skipping
// passes over, such as invalid UTF-8, still surface.
void CborReader::skip_value() {
  if (checked_skips_)
    read_content();
  else
    skip(false);
}

void CborReader::skip_any_value() {
  if (checked_skips_)
    read_content();
  else
    skip(true);
}

void CborReader::skip(bool any) {
  take_unit();
  Head h = read_head(any);
  switch (h.major) {
    case 2:
    case 3:
      read_string_body(h, joined_);
      break;
    case 4:
    case 5: {
      take_unit();
      Open open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
      // No room is set aside for the declared count, and every item consumes input, so an
      // overstated count ends at the end of the input. In an indefinite map a break between key
      // and value reaches read_head and fails.
      while (next(open)) {
        skip(any);
        if (h.major == 5) skip(any);
      }
      give_unit();
      break;
    }
    case 6:
      // Recursing while this item's unit is held makes a chain of tags count against the nesting
      // budget.
      skip(any);  // the tagged item (for a big integer, its byte string)
      break;
    default:
      break;
  }
  give_unit();
}

void CborReader::read_json(nlohmann::json& out) {
  take_unit();
  Head h = read_head();
  switch (h.major) {
    case 0:
      out = h.arg;
      break;
    case 1:
      if (h.arg > static_cast<std::uint64_t>(INT64_MAX))
        fail("negative integer out of range", Errc::invalid_data);
      out = -1 - static_cast<std::int64_t>(h.arg);
      break;
    case 2:
      fail_invalid_type(Unexpected::of(Unexpected::Kind::bytes), "any valid JSON value", flavor);
    case 3: {
      std::string_view s = read_string_body(h, joined_);
      if (!is_valid_utf8(s)) fail("text is not valid UTF-8", Errc::invalid_data);
      out = nlohmann::json(s);  // the text built once, in its place
      break;
    }
    case 4: {
      take_unit();
      // Each item is read into its place in the array. A short declared count takes its room
      // once; a long one is not trusted for more than that (nested arrays would multiply it),
      // and the array grows from there as items actually come.
      out = nlohmann::json::value_t::array;
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      Open open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
      if (open.left)
        items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*open.left, 16)));
      while (next(open)) read_json(items.emplace_back());
      give_unit();
      break;
    }
    case 5: {
      take_unit();
      out = nlohmann::json::value_t::object;
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      Open open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
      while (next(open)) {
        // The key is built in its map node. Keys mostly come in ascending order, so the end is
        // tried first; a key that sorts elsewhere is placed by the usual search, and a key seen
        // before gets its later value, as it would through operator[].
        const std::string_view key = read_text();
        auto it = members.emplace_hint(members.end(), std::piecewise_construct,
                                       std::forward_as_tuple(key), std::forward_as_tuple());
        // The node already owns a copy of the key, so reading the value may reuse the buffer
        // behind the key view.
        read_json(it->second);
      }
      give_unit();
      break;
    }
    case 6:
      bignum_failure(h, "any valid JSON value");
    default:
      if (h.info == 20 || h.info == 21) {
        out = h.info == 21;
      } else if (h.info == 22 || h.info == 23) {
        out = nullptr;
      } else {
        double d =
            h.info == 26
                ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.arg)))
                : std::bit_cast<double>(h.arg);
        // JSON has no NaN or infinity, so these become null.
        out = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
      }
  }
  give_unit();
}

// Each item is read into its place in the tree: no temporaries are built and moved, and
// containers with a declared count take their room once.
Content CborReader::read_content() {
  using K = Content::Kind;
  // The lambda receives itself as self to recurse into items, and writes through out instead of
  // returning a value.
  auto fill = [this](auto& self, Content& out) -> void {
    take_unit();
    Head h = read_head();
    switch (h.major) {
      case 0:
        out.kind = K::u64;
        out.u = h.arg;
        // The width cannot be recovered from the value: 0x05 and 0x18 0x05 both hold 5, with
        // widths 0 and 1.
        out.head_bytes = static_cast<std::uint8_t>(h.arg_bytes);
        break;
      case 1:
        if (h.arg > static_cast<std::uint64_t>(INT64_MAX))
          fail("negative integer out of range", Errc::invalid_data);
        out.kind = K::i64;
        out.i = -1 - static_cast<std::int64_t>(h.arg);
        break;
      case 2:
      case 3: {
        // Read in place from the input; only an indefinite string's joined chunks are copied.
        std::string_view s = read_string_body(h, joined_);
        if (h.major == 3 && !is_valid_utf8(s)) fail("text is not valid UTF-8", Errc::invalid_data);
        out.kind = h.major == 2 ? K::bytes : K::string;
        if (h.indefinite) {
          // The joined buffer is reused by the next indefinite string, so this one needs its own
          // copy.
          out.owned.assign(s);
        } else {
          // Only a view is stored, so the input bytes must outlive the Content.
          out.in_place = s;
          out.is_in_place = true;
        }
        break;
      }
      case 4: {
        take_unit();
        out.kind = K::seq;
        Open open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
        // Room for at most 1 MiB worth of items, and only what the input can hold.
        if (open.left)
          out.items.reserve(std::min(reservable(*open.left, 1), (1u << 20) / sizeof(Content)));
        while (next(open)) self(self, out.items.emplace_back());
        give_unit();
        break;
      }
      case 5: {
        take_unit();
        out.kind = K::map;
        Open open{h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg)};
        if (open.left)
          out.pairs.reserve(
              std::min(reservable(*open.left, 2), (1u << 20) / sizeof(Content::Entry)));
        while (next(open)) {
          // The reference stays valid through both reads, as nested values grow their own vectors
          // and not this one. Repeated keys are all kept, in input order, unlike in read_json.
          Content::Entry& e = out.pairs.emplace_back();
          self(self, e.key);
          self(self, e.value);
        }
        give_unit();
        break;
      }
      case 6:
        bignum_failure(h, "any value");
      default:
        if (h.info == 20 || h.info == 21) {
          out.kind = K::boolean;
          out.b = h.info == 21;
        } else if (h.info == 22 || h.info == 23) {
          out.kind = K::none;
        } else if (h.info == 26) {
          // The kind records that the input was a 32-bit float.
          out.kind = K::f32;
          out.f = std::bit_cast<float>(static_cast<std::uint32_t>(h.arg));
        } else {
          out.kind = K::f64;
          out.f = std::bit_cast<double>(h.arg);
        }
    }
    give_unit();
  };
  Content out;
  fill(fill, out);
  return out;
}

}  // namespace zelk::codec
