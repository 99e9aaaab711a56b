#pragma once

// The program's typed values in JSON and CBOR, from one declaration per type.
//
// A type lists its members once, in a .cpp, with the ZELK_DEFINE_* macros below (its header
// carries ZELK_CODEC(Type) from codec/declare.h). That one list gives its JSON writer and
// reader, its CBOR writer and reader (direct, and buffered for tagged enums and what they
// hold) and its conversion to and from free-form JSON values:
//
//   using zelk::codec::field;
//   ZELK_DEFINE_STRUCT(TaskRow, "TaskRow",
//       field("taskId", &TaskRow::task_id),
//       field("note", &TaskRow::note).write_null(),        // optional, written as null
//       field("tags", &TaskRow::tags).or_default().skip_empty(),
//       field("peerId", &TaskRow::peer_id).also("peer_id"));  // second name, read only
//
// Members are written in the order listed; an absent optional member is left out unless it
// is marked write_null(). Readers skip unknown members, fail on a repeated one ("duplicate
// field `x`") and on a missing required one ("missing field `x`"), and accept a struct as an
// array of its members in order. Internally tagged enums (ZELK_DEFINE_TAGGED) are std::variant
// types whose tag member is written first and found anywhere when read; enums written as a
// word use ZELK_DEFINE_WORDS; open code sets written as a text use ZELK_DEFINE_AS_TEXT.

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/boxed.h"
#include "codec/cbor.h"
#include "codec/content.h"
#include "codec/declare.h"
#include "codec/failure.h"
#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/text_forms.h"
#include "core/datetime.h"
#include "core/result.h"

namespace zelk::codec {

// A buffered item being read, and which reader buffered it (for the failure texts).
struct ContentReader {
  const Content& c;
  Flavor flavor;
  // A tagged value's members are read from the item itself, without copying them out: a map
  // skips the pair at `skip_pair` (the tag), an array starts at `offset` (after the tag).
  std::size_t skip_pair = static_cast<std::size_t>(-1);
  std::size_t offset = 0;
};

// Readers of whole documents (TOML, YAML) name the way to a failing value: each map entry and
// sequence element a failure passes through while it unwinds adds its step in front.
inline bool notes_path(Flavor flavor) {
  return flavor == Flavor::toml || flavor == Flavor::yaml;
}
inline void note_key(DecodeFailure& f, Flavor flavor, std::size_t entry, std::string_view key) {
  if (notes_path(flavor)) f.path.insert(f.path.begin(), PathStep{entry, std::string(key), true});
}
inline void note_index(DecodeFailure& f, Flavor flavor, std::size_t index) {
  if (notes_path(flavor)) f.path.insert(f.path.begin(), PathStep{index, {}, false});
}

// Converts a free-form JSON value into buffered content (for from_value).
Content content_of(const nlohmann::json& v);
// The free-form JSON value a buffered item holds.
void content_to_json(const ContentReader& r, nlohmann::json& out);
// Empties the value's arrays and objects from the inside out (a few levels deep; what lies
// deeper is left to the library). The library's destructor moves the members of every array
// or object it frees onto a stack it allocates, however few they are; emptied first, a small
// value is freed without that allocation. The value keeps its type.
void empty_members(nlohmann::json& v);

// ---------------------------------------------------------------------------------------------
// Type traits

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr bool kIsJson = std::is_same_v<T, nlohmann::json>;

// What a number or boolean reader expects, as a constant: "a boolean", "u32", "i64", "f32".
template <class T>
constexpr std::string_view scalar_expecting() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else {
    static_assert(Integer<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    constexpr std::string_view kNames[2][4] = {{"u8", "u16", "u32", "u64"},
                                               {"i8", "i16", "i32", "i64"}};
    return kNames[std::is_signed_v<T>][std::bit_width(sizeof(T)) - 1];
  }
}

template <class T>
std::string expecting_of() {
  if constexpr (std::is_arithmetic_v<T>) {
    return std::string(scalar_expecting<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return "an RFC 3339 formatted date and time string";
  } else if constexpr (kIsJson<T>) {
    return "any valid JSON value";
  } else if constexpr (IsOptional<T>::value) {
    return expecting_of<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (IsStringMap<T>::value) {
    return "a map";
  } else {
    return zelk_expecting(static_cast<const T*>(nullptr));
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers, whatever reader found them

struct Num {
  enum class Kind : std::uint8_t { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

inline Num num_of(const JsonReader::Number& n) {
  return {static_cast<Num::Kind>(n.kind), n.u, n.i, n.f};
}

template <class T>
T num_to(const Num& n, Flavor fl) {
  if constexpr (std::is_floating_point_v<T>) {
    switch (n.kind) {
      case Num::Kind::u64:
        return static_cast<T>(n.u);
      case Num::Kind::i64:
        return static_cast<T>(n.i);
      case Num::Kind::f64:
        return static_cast<T>(n.f);
    }
    return T{};
  } else {
    constexpr std::string_view exp = scalar_expecting<T>();
    if (n.kind == Num::Kind::f64) fail_invalid_type(Unexpected::floating(n.f), exp, fl);
    if (n.kind == Num::Kind::u64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail_invalid_value(Unexpected::unsigned_int(n.u), exp, fl);
      return static_cast<T>(n.u);
    }
    if constexpr (std::is_unsigned_v<T>) {
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > std::numeric_limits<T>::max())
        fail_invalid_value(Unexpected::signed_int(n.i), exp, fl);
    } else {
      if (n.i < std::numeric_limits<T>::min() || n.i > std::numeric_limits<T>::max())
        fail_invalid_value(Unexpected::signed_int(n.i), exp, fl);
    }
    return static_cast<T>(n.i);
  }
}

inline Num num_of_content(const ContentReader& r, std::string_view expecting) {
  switch (r.c.kind) {
    case Content::Kind::u64:
      return {Num::Kind::u64, r.c.u};
    case Content::Kind::i64:
      return {Num::Kind::i64, 0, r.c.i};
    case Content::Kind::f32:
    case Content::Kind::f64:
      return {Num::Kind::f64, 0, 0, r.c.f};
    default:
      fail_invalid_type(r.c.unexpected(), expecting, r.flavor);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
void write_value(JsonWriter& w, const T& v);
template <class T>
void write_value(CborWriter& w, const T& v);
template <class T>
void write_value(nlohmann::json& out, const T& v);

template <class T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (Integer<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    w.string(format_rfc3339(v));
  } else if constexpr (kIsJson<T>) {
    w.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else {
    zelk_write(w, v);
  }
}

template <class T>
void write_value(CborWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (Integer<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    w.text(format_rfc3339(v));
  } else if constexpr (kIsJson<T>) {
    w.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (IsVector<T>::value) {
    w.array_head(v.size());
    for (const auto& e : v) write_value(w, e);
  } else if constexpr (IsStringMap<T>::value) {
    w.map_head(v.size());
    for (const auto& [k, e] : v) {
      w.text(k);
      write_value(w, e);
    }
  } else {
    zelk_write(w, v);
  }
}

template <class T>
void write_value(nlohmann::json& out, const T& v) {
  if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_same_v<T, float>) {
    // Held widened to 64 bits: a 32-bit 0.7 is the number 0.699999988079071.
    out = std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, double>) {
    out = std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out = format_rfc3339(v);
  } else if constexpr (kIsJson<T>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write_value(out, *v);
    else
      out = nullptr;
  } else if constexpr (IsVector<T>::value) {
    out = nlohmann::json::array();
    for (const auto& e : v) write_value(out.emplace_back(), e);
  } else if constexpr (IsStringMap<T>::value) {
    out = nlohmann::json::object();
    for (const auto& [k, e] : v) write_value(out[k], e);
  } else {
    zelk_write(out, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Debug rendering: the form diagnostics and "unexpected response: {}" texts show. A struct is
// its declared name and its members in declaration order, each under its declared name (the
// wire name in snake_case): `TaskAccepted { task_id: "ab" }`; absent members show as None.

// "taskId" -> "task_id", "senderX25519Public" -> "sender_x25519_public".
std::string debug_field_name(std::string_view wire_name);
// "loopback_only" -> "LoopbackOnly", "permission-token-missing" -> "PermissionTokenMissing".
std::string debug_variant_name(std::string_view word);
// Null, Bool(true), Number(5), String("a"), Array [Number(1)], Object {"a": Null}.
void debug_json(std::string& out, const nlohmann::json& v);

template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += positional_float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += debug_quoted(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out += format_rfc3339(v);
  } else if constexpr (kIsJson<T>) {
    debug_json(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v);
      out += ")";
    }
  } else if constexpr (IsVector<T>::value) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value(out, v[i]);
    }
    out += "]";
  } else if constexpr (IsStringMap<T>::value) {
    out += "{";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      out += debug_quoted(k);
      out += ": ";
      debug_value(out, e);
    }
    out += "}";
  } else {
    zelk_debug(out, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
void read_value(JsonReader& r, T& v);
template <class T>
void read_value(CborReader& r, T& v);
template <class T>
void read_value(const ContentReader& r, T& v);

// Caps what a declared count may reserve: at most 1 MiB worth of elements.
template <class T>
std::size_t reserve_cap(std::uint64_t declared) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(declared, (1u << 20) / sizeof(T)));
}

template <class T>
void read_value(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.read_bool("a boolean");
  } else if constexpr (std::is_arithmetic_v<T>) {
    Num n = num_of(r.read_number(scalar_expecting<T>()));
    try {
      v = num_to<T>(n, Flavor::json);
    } catch (DecodeFailure& f) {
      r.position(f);
      throw;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    v.assign(r.read_string("a string"));
  } else if constexpr (std::is_same_v<T, DateTime>) {
    auto t = parse_rfc3339(r.read_string(expecting_of<T>()));
    if (!t) r.raise(t.error().message());
    v = *t;
  } else if constexpr (kIsJson<T>) {
    r.read_json(v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.read_null_if_present()) {
      v.reset();
    } else {
      read_value(r, v.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    if (r.require_value() != '[') r.fail_invalid_type_here("a sequence");
    r.begin_array();
    try {
      bool first = true;
      for (std::size_t i = 0; r.next_element(first); ++i) {
        r.push_index(i);
        read_value(r, v.emplace_back());
        r.pop();
      }
    } catch (DecodeFailure& f) {
      r.position_inside(f, ']');
      throw;
    }
    r.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    if (r.require_value() != '{') r.fail_invalid_type_here("a map");
    r.begin_object();
    try {
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        r.colon();
        typename T::mapped_type item{};  // a repeated key takes the later value whole
        r.push_key(key);
        read_value(r, item);
        r.pop();
        v.insert_or_assign(key, std::move(item));
      }
    } catch (DecodeFailure& f) {
      r.position_inside(f, '}');
      throw;
    }
    r.end_object();
  } else {
    zelk_read(r, v);
  }
}

template <class T>
void read_value(CborReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.read_bool();
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    v = static_cast<T>(r.read_uint(static_cast<int>(sizeof(T)), scalar_expecting<T>()));
  } else if constexpr (Integer<T>) {
    v = num_to<T>(Num{Num::Kind::i64, 0, r.read_int(scalar_expecting<T>())}, Flavor::cbor);
  } else if constexpr (std::is_same_v<T, float>) {
    v = r.read_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    v = r.read_f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v.assign(r.read_text());
  } else if constexpr (std::is_same_v<T, DateTime>) {
    auto t = parse_rfc3339(r.read_text());
    if (!t) fail(t.error().message());
    v = *t;
  } else if constexpr (kIsJson<T>) {
    r.read_json(v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.read_null_if_present()) {
      v.reset();
    } else {
      read_value(r, v.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    CborReader::Open open = r.begin_array();
    if (open.left) v.reserve(reserve_cap<typename T::value_type>(r.reservable(*open.left, 1)));
    while (r.next(open)) read_value(r, v.emplace_back());
    r.end();
  } else if constexpr (IsStringMap<T>::value) {
    CborReader::Open open = r.begin_map();
    while (r.next(open)) {
      std::string key(r.read_text());
      typename T::mapped_type item{};
      read_value(r, item);
      v.insert_or_assign(std::move(key), std::move(item));
    }
    r.end();
  } else {
    zelk_read(r, v);
  }
}

template <class T>
void read_value(const ContentReader& r, T& v) {
  const Content& c = r.c;
  using K = Content::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (c.kind != K::boolean) fail_invalid_type(c.unexpected(), "a boolean", r.flavor);
    v = c.b;
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = num_to<T>(num_of_content(r, scalar_expecting<T>()), r.flavor);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Any YAML scalar reads as a text: the text it was written with (~, 12, true).
    if (r.flavor == Flavor::yaml && c.kind != K::seq && c.kind != K::map) {
      v.assign(c.text());
      return;
    }
    // A text also comes as a byte string holding UTF-8.
    if (c.kind != K::string && c.kind != K::bytes)
      fail_invalid_type(c.unexpected(), "a string", r.flavor);
    if (c.kind == K::bytes && !is_valid_utf8(c.text()))
      fail_invalid_value(Unexpected::of(Unexpected::Kind::bytes), "a string", r.flavor);
    v.assign(c.text());
  } else if constexpr (std::is_same_v<T, DateTime>) {
    // A date-time only comes as a text string.
    if (c.kind != K::string) fail_invalid_type(c.unexpected(), expecting_of<T>(), r.flavor);
    auto t = parse_rfc3339(c.text());
    if (!t) fail(t.error().message());
    v = *t;
  } else if constexpr (kIsJson<T>) {
    content_to_json(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (c.kind == K::none || c.kind == K::unit) {
      v.reset();
    } else {
      read_value(r, v.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    if (r.flavor == Flavor::yaml && c.kind == K::none) return;  // an empty value: no elements
    if (c.kind != K::seq) fail_invalid_type(c.unexpected(), "a sequence", r.flavor);
    v.reserve(c.items.size());
    for (std::size_t n = 0; n < c.items.size(); ++n) {
      try {
        read_value(ContentReader{c.items[n], r.flavor}, v.emplace_back());
      } catch (DecodeFailure& f) {
        note_index(f, r.flavor, n);
        throw;
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (c.kind != K::map) fail_invalid_type(c.unexpected(), "a map", r.flavor);
    for (std::size_t n = 0; n < c.pairs.size(); ++n) {
      const auto& [k, e] = c.pairs[n];
      std::string key;
      read_value(ContentReader{k, r.flavor}, key);
      typename T::mapped_type item{};
      try {
        read_value(ContentReader{e, r.flavor}, item);
      } catch (DecodeFailure& f) {
        note_key(f, r.flavor, n, key);
        throw;
      }
      v.insert_or_assign(std::move(key), std::move(item));
    }
  } else {
    zelk_read(r, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Struct members

enum : std::uint8_t {
  kWriteNull = 1,     // an absent optional member is written as null instead of left out
  kSkipEmpty = 2,     // left out when its list (or text) is empty
  kSkipFalse = 4,     // left out when false
  kHasDefault = 8,    // a missing member takes its default instead of failing
  kInArray = 16,      // may be absent from a map, but the array form must give it (null or not)
  kCountsGiven = 32,  // missing from a short array: the failure counts the elements given
};

// The definition tables below are constants that hold their texts in themselves rather than
// pointing to them, and their default makers as types rather than function pointers: a
// table without pointers needs no fixing up by the loader when the program starts, so it
// stays in read-only pages that a process reads in only if it uses them (every page of
// pointers is a copied page in every process, used or not).

// A text of at most Cap bytes held in place.
template <std::size_t Cap>
struct FixedText {
  static_assert(Cap < 256);
  char chars[Cap]{};
  std::uint8_t size = 0;

  constexpr FixedText() = default;
  constexpr FixedText(std::string_view text) : size(static_cast<std::uint8_t>(text.size())) {
    // Reached only while a table is made at compile time, where it stops the build.
    if (text.size() > Cap) throw "codec: name too long for a definition table";
    for (std::size_t i = 0; i < text.size(); ++i) chars[i] = text[i];
  }
  template <std::size_t N>
  constexpr FixedText(const char (&text)[N]) : FixedText(std::string_view(text, N - 1)) {}

  constexpr std::string_view view() const { return {chars, size}; }
  constexpr operator std::string_view() const { return view(); }
  constexpr bool empty() const { return size == 0; }
  friend constexpr bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }
};

// Type and variant names, tags and words.
using Name = FixedText<47>;

// Whether the n bytes at a and at b, sizeof(Word) <= n <= 2 * sizeof(Word), are the same: the
// first and the last Word of each side, which overlap.
template <class Word>
[[gnu::always_inline]] inline bool same_ends(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the n bytes at a and at b are the same. Names and tags are short: up to 16 bytes
// are compared by two loads from each side that overlap, without a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return same_ends<std::uint64_t>(a, b, n);
  if (n >= 4) return same_ends<std::uint32_t>(a, b, n);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Whether two texts are the same, by same_bytes when not at compile time.
[[gnu::always_inline]] constexpr bool same_text(std::string_view a, std::string_view b) {
  if (std::is_constant_evaluated()) return a == b;
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// A member's name and up to two more names that readers also accept, one after the other.
class FieldNames {
 public:
  static constexpr std::size_t kCapacity = 52;

  constexpr FieldNames() = default;
  constexpr explicit FieldNames(std::string_view name) { add(name); }

  constexpr void add(std::string_view name) {
    std::size_t used = 0, n = 0;
    for (; n < 3 && sizes_[n] != 0; ++n) used += sizes_[n];
    // Reached only while a table is made at compile time, where it stops the build.
    if (n == 3 || name.empty() || used + name.size() > kCapacity)
      throw "codec: a member has one to three non-empty names that fit a definition table";
    for (std::size_t i = 0; i < name.size(); ++i) text_[used + i] = name[i];
    sizes_[n] = static_cast<std::uint8_t>(name.size());
  }
  // The i-th name (0: the member's own), empty when there is none.
  constexpr std::string_view at(std::size_t i) const {
    std::size_t start = 0;
    for (std::size_t k = 0; k < i; ++k) start += sizes_[k];
    return {text_ + start, sizes_[i]};
  }
  // Whether one of the names is `key`; most members have one name.
  [[gnu::always_inline]] constexpr bool has(std::string_view key) const {
    if (same_text(at(0), key)) return true;
    return sizes_[1] != 0 && (same_text(at(1), key) || (sizes_[2] != 0 && same_text(at(2), key)));
  }

 private:
  char text_[kCapacity]{};
  std::uint8_t sizes_[3]{};
};

// The default maker of a member that has none.
struct NoDefault {};

template <class C, class M, class D = NoDefault>
struct Field {
  using Owner = C;
  using Member = M;

  M C::*member;
  FieldNames names;
  std::uint8_t flags = 0;
  // Makes the value of a missing member marked or_default(fn).
  [[no_unique_address]] D make_default{};

  constexpr std::string_view name() const { return names.at(0); }

  constexpr Field write_null() const { return with(kWriteNull); }
  constexpr Field skip_empty() const { return with(kSkipEmpty); }
  constexpr Field skip_false() const { return with(kSkipFalse); }
  constexpr Field or_default() const { return with(kHasDefault); }
  // `fn` makes the default: best a lambda without captures, `[] { return M(...); }`, which
  // the table holds as a type; a function pointer makes the table need fixing up at start.
  template <class F>
  constexpr Field<C, M, F> or_default(F fn) const {
    static_assert(std::is_convertible_v<std::invoke_result_t<const F&>, M>);
    return Field<C, M, F>{member, names, static_cast<std::uint8_t>(flags | kHasDefault), fn};
  }
  // A second name that readers accept and writers never use; given twice, a second and a
  // third name.
  constexpr Field also(std::string_view name2) const {
    Field f = *this;
    f.names.add(name2);
    return f;
  }
  // Missing from a short array, the failure names the number of elements the array gave
  // rather than this member's position (they differ where defaulted members come first).
  constexpr Field counts_given() const { return with(kCountsGiven); }
  constexpr bool counts_given_flag() const { return flags & kCountsGiven; }

  [[gnu::always_inline]] constexpr bool named(std::string_view key) const { return names.has(key); }

  // Required in the array form although it may be absent from a map.
  constexpr Field in_array() const { return with(kInArray); }

  // A member missing from an object: optional members read as absent, defaulted ones take
  // their default. In the array form only members with a stated default may be left off at
  // the end; an optional member states its default of none with or_default().
  constexpr bool may_be_missing() const { return IsOptional<M>::value || (flags & kHasDefault); }
  constexpr bool may_be_left_off() const { return (flags & kHasDefault) && !(flags & kInArray); }

  bool written(const C& obj) const {
    const M& v = obj.*member;
    if constexpr (IsOptional<M>::value) {
      if (!v) return flags & kWriteNull;
      if constexpr (requires { v->empty(); })
        if ((flags & kSkipEmpty) && v->empty()) return false;
    } else {
      if constexpr (requires { v.empty(); })
        if ((flags & kSkipEmpty) && v.empty()) return false;
      if constexpr (std::is_same_v<M, bool>)
        if ((flags & kSkipFalse) && !v) return false;
    }
    return true;
  }

  void set_absent(C& obj) const {
    if constexpr (!std::is_same_v<D, NoDefault>)
      obj.*member = make_default();
    else
      obj.*member = M{};
  }

 private:
  constexpr Field with(std::uint8_t flag) const {
    Field f = *this;
    f.flags |= flag;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{member, FieldNames(name)};
}

// The members of a struct or of one variant of a tagged enum.
template <class C, class Fields>
struct StructDef {
  Name name;   // the declared name: "TaskRow", or the variant's "TaskRequest"
  Name owner;  // the enum's name for a variant, else empty
  Fields fields;
  // CBOR: the value of an unknown key is skipped whatever it holds (tags included).
  bool skips_any_unknown = false;
  static constexpr std::size_t size = std::tuple_size_v<Fields>;

  constexpr StructDef skipping_any_unknown() const {
    StructDef d = *this;
    d.skips_any_unknown = true;
    return d;
  }

  std::string expecting() const {
    return owner.empty()
               ? "struct " + std::string(name.view())
               : "struct variant " + std::string(owner.view()) + "::" + std::string(name.view());
  }

  // The member named `key`, -1 for none. Members come in the order they are declared in what
  // the program writes, so the search starts at `from`, the member after the one before;
  // names are distinct within a struct (see struct_def), so where it starts changes nothing
  // but the work.
  int find(std::string_view key, int from = 0) const {
    int found = -1;
    for_each([&](auto idx, const auto& f) {
      if (found < 0 && static_cast<int>(idx) >= from && f.named(key)) found = static_cast<int>(idx);
    });
    if (found >= 0 || from == 0) return found;
    for_each([&](auto idx, const auto& f) {
      if (found < 0 && static_cast<int>(idx) < from && f.named(key)) found = static_cast<int>(idx);
    });
    return found;
  }

  std::string_view name_at(int i) const {
    std::string_view n;
    for_each([&](auto idx, const auto& f) {
      if (static_cast<int>(idx) == i) n = f.name();
    });
    return n;
  }

  template <class Fn>
  constexpr void for_each(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
    }
    (std::make_index_sequence<size>{});
  }

  template <class R>
  void read_at(int i, R& r, C& obj) const {
    for_each([&](auto idx, const auto& f) {
      if (static_cast<int>(idx) == i) read_value(r, obj.*(f.member));
    });
  }

  // After the members were read: defaults for those not seen, or the first missing one.
  void finish(const std::array<bool, size>& seen, C& obj) const {
    for_each([&](auto idx, const auto& f) {
      if (seen[idx]) return;
      if (!f.may_be_missing()) fail_missing_field(f.name());
      f.set_absent(obj);
    });
  }
};

template <class C, class Fields>
constexpr StructDef<C, Fields> struct_def(std::string_view name, std::string_view owner,
                                          Fields fields) {
  StructDef<C, Fields> d{Name(name), Name(owner), std::move(fields)};
  // Reached only while a table is made at compile time, where it stops the build.
  d.for_each([&](auto i, const auto& a) {
    for (std::size_t k = 0; k < 3 && !a.names.at(k).empty(); ++k)
      d.for_each([&](auto j, const auto& b) {
        if (j != i && b.named(a.names.at(k))) throw "codec: two members of a struct share a name";
      });
  });
  return d;
}

// ---- writing a struct ----

template <class C, class F>
void write_fields(JsonWriter& w, const C& v, const StructDef<C, F>& d) {
  d.for_each([&](auto, const auto& f) {
    if (!f.written(v)) return;
    w.key(f.name());
    write_value(w, v.*(f.member));
  });
}

template <class C, class F>
std::size_t count_written(const C& v, const StructDef<C, F>& d) {
  std::size_t n = 0;
  d.for_each([&](auto, const auto& f) { n += f.written(v); });
  return n;
}

template <class C, class F>
void write_fields(CborWriter& w, const C& v, const StructDef<C, F>& d) {
  d.for_each([&](auto, const auto& f) {
    if (!f.written(v)) return;
    w.text(f.name());
    write_value(w, v.*(f.member));
  });
}

template <class C, class F>
void write_fields(nlohmann::json& out, const C& v, const StructDef<C, F>& d) {
  d.for_each([&](auto, const auto& f) {
    if (f.written(v)) write_value(out[std::string(f.name())], v.*(f.member));
  });
}

template <class C, class F>
void write_struct(JsonWriter& w, const C& v, const StructDef<C, F>& d) {
  w.begin_object();
  write_fields(w, v, d);
  w.end_object();
}

template <class C, class F>
void write_struct(CborWriter& w, const C& v, const StructDef<C, F>& d) {
  w.map_head(count_written(v, d));
  write_fields(w, v, d);
}

template <class C, class F>
void write_struct(nlohmann::json& out, const C& v, const StructDef<C, F>& d) {
  out = nlohmann::json::object();
  write_fields(out, v, d);
}

template <class C, class F>
void debug_fields(std::string& out, const C& v, const StructDef<C, F>& d) {
  if (d.size == 0) return;
  out += " { ";
  d.for_each([&](auto idx, const auto& f) {
    if (idx > 0) out += ", ";
    out += debug_field_name(f.name());
    out += ": ";
    debug_value(out, v.*(f.member));
  });
  out += " }";
}

template <class C, class F>
void debug_struct(std::string& out, const C& v, const StructDef<C, F>& d) {
  out += d.name.view();
  debug_fields(out, v, d);
}

// ---- reading a struct ----

// A short array fails at its first missing required member, naming that member's position,
// or, for a member marked counts_given(), how many elements the array gave.
template <class C, class F>
void read_struct_seq_json(JsonReader& r, C& out, const StructDef<C, F>& d) {
  bool first = true, more = true;
  std::size_t given = 0;
  d.for_each([&](auto idx, const auto& f) {
    if (more) more = r.next_element(first);
    if (more) {
      ++given;
      r.push_index(idx);
      read_value(r, out.*(f.member));
      r.pop();
    } else if (f.may_be_left_off()) {
      f.set_absent(out);
    } else {
      fail_invalid_length(f.counts_given_flag() ? given : idx,
                          with_elements(d.expecting(), d.size));
    }
  });
}

template <class C, class F>
void read_struct(JsonReader& r, C& out, const StructDef<C, F>& d) {
  const char c = r.require_value();
  if (c == '{') {
    r.begin_object();
    try {
      std::array<bool, StructDef<C, F>::size> seen{};
      bool first = true;
      std::string key;
      int next = 0;
      while (r.next_key(first, key)) {
        int i = d.find(key, next);
        if (i < 0) {
          r.colon();
          r.skip_value();
          continue;
        }
        if (seen[i]) fail_duplicate_field(d.name_at(i));
        seen[i] = true;
        next = i + 1;
        r.colon();
        r.push_key(key);
        d.read_at(i, r, out);
        r.pop();
      }
      d.finish(seen, out);
    } catch (DecodeFailure& f) {
      r.position_inside(f, '}');
      throw;
    }
    r.end_object();
  } else if (c == '[') {
    r.begin_array();
    try {
      read_struct_seq_json(r, out, d);
    } catch (DecodeFailure& f) {
      r.position_inside(f, ']');
      throw;
    }
    r.end_array();
  } else {
    r.fail_invalid_type_here(d.expecting());
  }
}

template <class C, class F>
void read_struct(CborReader& r, C& out, const StructDef<C, F>& d) {
  CborReader::Open open = r.begin_map();
  std::array<bool, StructDef<C, F>::size> seen{};
  int next = 0;
  while (r.next(open)) {
    int i = d.find(r.read_text(), next);
    if (i < 0) {
      d.skips_any_unknown ? r.skip_any_value() : r.skip_value();
      continue;
    }
    if (seen[i]) fail_duplicate_field(d.name_at(i));
    seen[i] = true;
    next = i + 1;
    d.read_at(i, r, out);
  }
  r.end();
  d.finish(seen, out);
}

// The member a buffered map key names: -1 for none (ignored).
template <class C, class F>
int key_index(const ContentReader& k, const StructDef<C, F>& d) {
  switch (k.c.kind) {
    case Content::Kind::string:
    case Content::Kind::bytes:
      return d.find(k.c.text());
    case Content::Kind::u64:
      if (k.c.is_position()) return k.c.u < d.size ? static_cast<int>(k.c.u) : -1;
      [[fallthrough]];
    default:
      fail_invalid_type(k.c.unexpected(), "field identifier", k.flavor);
  }
}

// YAML has no array form of a struct, and an empty value there stands for an empty map; TOML
// ignores elements beyond the last member.
template <class C, class F>
void read_struct(const ContentReader& r, C& out, const StructDef<C, F>& d) {
  const Content& c = r.c;
  if (c.kind == Content::Kind::map || (r.flavor == Flavor::yaml && c.kind == Content::Kind::none)) {
    std::array<bool, StructDef<C, F>::size> seen{};
    for (std::size_t n = 0; n < c.pairs.size(); ++n) {
      if (n == r.skip_pair) continue;
      const auto& [k, v] = c.pairs[n];
      int i = key_index(ContentReader{k, r.flavor}, d);
      if (i < 0) continue;
      if (seen[i]) fail_duplicate_field(d.name_at(i));
      seen[i] = true;
      ContentReader vr{v, r.flavor};
      try {
        d.read_at(i, vr, out);
      } catch (DecodeFailure& f) {
        note_key(f, r.flavor, n, k.kind == Content::Kind::u64 ? d.name_at(i) : k.text());
        throw;
      }
    }
    d.finish(seen, out);
  } else if (c.kind == Content::Kind::seq && r.flavor != Flavor::yaml) {
    const std::size_t n = c.items.size() - r.offset;
    d.for_each([&](auto idx, const auto& f) {
      if (idx < n) {
        try {
          read_value(ContentReader{c.items[r.offset + idx], r.flavor}, out.*(f.member));
        } catch (DecodeFailure& failure) {
          note_index(failure, r.flavor, idx);
          throw;
        }
      } else if (f.may_be_left_off()) {
        f.set_absent(out);
      } else {
        fail_invalid_length(f.counts_given_flag() ? n : idx, with_elements(d.expecting(), d.size));
      }
    });
    if (n > d.size && r.flavor != Flavor::toml)
      fail_invalid_length(n, r.flavor == Flavor::json_value ? std::string("fewer elements in array")
                                                            : elements_in_sequence(d.size));
  } else {
    fail_invalid_type(c.unexpected(), d.expecting(), r.flavor);
  }
}

// ---------------------------------------------------------------------------------------------
// Internally tagged enums

// One variant: its tag text and its members (none for a unit variant) under its declared
// name, with the enum's name as their owner.
template <class V, class Fields>
struct VariantDef {
  using Type = V;
  Name tag;
  StructDef<V, Fields> def;
  bool unit = false;
};

template <class V, class Fields>
constexpr VariantDef<V, Fields> variant(std::string_view tag, std::string_view name,
                                        Fields fields) {
  return {Name(tag), struct_def<V>(name, "", std::move(fields))};
}
template <class V>
constexpr VariantDef<V, std::tuple<>> unit_variant(std::string_view tag, std::string_view name) {
  return {Name(tag), struct_def<V>(name, "", std::tuple<>{}), true};
}

template <class E, class Variants>
struct EnumDef {
  Name name;     // "AgentRequest"
  Name tag_key;  // "type"
  Variants variants;
  static constexpr std::size_t size = std::tuple_size_v<Variants>;

  std::string expecting() const { return "internally tagged enum " + std::string(name); }

  std::array<std::string_view, size> tags() const {
    std::array<std::string_view, size> t{};
    for_each([&](auto idx, const auto& v) { t[idx] = v.tag.view(); });
    return t;
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(variants)), ...);
    }
    (std::make_index_sequence<size>{});
  }

  int find(std::string_view tag) const {
    int found = -1;
    for_each([&](auto idx, const auto& v) {
      if (same_text(v.tag.view(), tag)) found = static_cast<int>(idx);
    });
    return found;
  }

  [[noreturn]] void unknown(std::string_view tag) const {
    auto t = tags();
    fail_unknown_variant(tag, t);
  }
};

template <class E, class Variants>
constexpr EnumDef<E, Variants> enum_def(std::string_view name, std::string_view tag_key,
                                        Variants variants) {
  EnumDef<E, Variants> d{Name(name), Name(tag_key), std::move(variants)};
  std::apply([&](auto&... v) { ((v.def.owner = d.name), ...); }, d.variants);
  return d;
}

template <class E, class VS, class Out>
void write_tagged(Out& w, const E& value, const EnumDef<E, VS>& d) {
  d.for_each([&](auto idx, const auto& vd) {
    if (value.index() != idx) return;
    const auto& v = std::get<idx>(value);
    const auto& sd = vd.def;
    if constexpr (std::is_same_v<Out, JsonWriter>) {
      w.begin_object();
      w.key(d.tag_key.view());
      w.string(vd.tag.view());
      write_fields(w, v, sd);
      w.end_object();
    } else if constexpr (std::is_same_v<Out, CborWriter>) {
      w.map_head(1 + count_written(v, sd));
      w.text(d.tag_key.view());
      w.text(vd.tag.view());
      write_fields(w, v, sd);
    } else {
      w = nlohmann::json::object();
      w[std::string(d.tag_key.view())] = std::string(vd.tag.view());
      write_fields(w, v, sd);
    }
  });
}

template <class E, class VS>
void debug_tagged(std::string& out, const E& value, const EnumDef<E, VS>& d) {
  d.for_each([&](auto idx, const auto& vd) {
    if (value.index() != idx) return;
    out += vd.def.name.view();
    debug_fields(out, std::get<idx>(value), vd.def);
  });
}

// Reads variant `index` from the buffered rest of the item (a map or an array).
template <class E, class VS>
void read_variant(const ContentReader& rest, int index, E& out, const EnumDef<E, VS>& d) {
  d.for_each([&](auto idx, const auto& vd) {
    if (static_cast<int>(idx) != index) return;
    using V = typename std::decay_t<decltype(vd)>::Type;
    V v{};
    if (!vd.unit) {
      read_struct(rest, v, vd.def);
    } else if (rest.c.kind == Content::Kind::seq && rest.c.items.size() > rest.offset) {
      // A unit variant ignores members in the map form, but its array holds the tag alone.
      fail_invalid_length(rest.c.items.size() - rest.offset, elements_in_sequence(0));
    }
    out = std::move(v);
  });
}

template <class E, class VS>
void read_tagged(JsonReader& r, E& out, const EnumDef<E, VS>& d) {
  const char c = r.require_value();
  int index = -1;
  Content rest;
  auto read_tag = [&] {
    std::string_view tag = r.read_string("variant identifier");
    index = d.find(tag);
    if (index < 0) {
      try {
        d.unknown(tag);
      } catch (DecodeFailure& f) {
        r.position(f);
        throw;
      }
    }
  };
  if (c == '{') {
    r.begin_object();
    rest = Content::of(Content::Kind::map);
    try {
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        if (key == d.tag_key.view()) {
          if (index >= 0) fail_duplicate_field(d.tag_key.view());
          r.colon();
          r.push_key(key);
          read_tag();
          r.pop();
        } else {
          r.colon();
          Content k = Content::string(key);
          rest.pairs.push_back({std::move(k), r.read_content()});
        }
      }
      if (index < 0) fail_missing_field(d.tag_key.view());
    } catch (DecodeFailure& f) {
      r.position_inside(f, '}');
      throw;
    }
    r.end_object();
  } else if (c == '[') {
    r.begin_array();
    rest = Content::of(Content::Kind::seq);
    try {
      bool first = true;
      if (!r.next_element(first)) fail_missing_field(d.tag_key.view());
      r.push_index(0);
      read_tag();
      r.pop();
      while (r.next_element(first)) rest.items.push_back(r.read_content());
    } catch (DecodeFailure& f) {
      r.position_inside(f, ']');
      throw;
    }
    r.end_array();
  } else {
    r.fail_invalid_type_here(d.expecting());
  }
  read_variant(ContentReader{rest, Flavor::json}, index, out, d);
}

// Reads a tagged value straight from CBOR when it comes in the form the program writes: a
// map whose first key is the tag, with a text naming a known variant. The variant's members
// are read into `out` in place. Returns false (or throws) for anything else, `out` then
// holding a part of that variant at most: the caller reads the item again buffered, which
// sets `out` whole or fails. What this accepts, the buffered reading accepts too and reads
// to the same value; skipped items are checked as buffering checks them.
template <class E, class VS>
bool read_tagged_direct(CborReader& r, E& out, const EnumDef<E, VS>& d) {
  const CborReader::CheckedSkips checked(r);
  CborReader::Open open = r.begin_map();
  if (!r.next(open) || r.read_text() != d.tag_key.view()) return false;
  const int index = d.find(r.read_text());
  if (index < 0) return false;
  bool done = false;
  d.for_each([&](auto idx, const auto& vd) {
    if (static_cast<int>(idx) != index) return;
    const auto& sd = vd.def;
    auto& v = out.template emplace<decltype(idx)::value>();
    std::array<bool, std::remove_cvref_t<decltype(sd)>::size> seen{};
    int next = 0;
    while (r.next(open)) {
      const std::string_view key = r.read_text();
      if (key == d.tag_key.view()) return;  // a second tag
      const int i = sd.find(key, next);     // a unit variant ignores members
      if (i < 0) {
        r.skip_value();
        continue;
      }
      if (seen[i]) return;
      seen[i] = true;
      next = i + 1;
      sd.read_at(i, r, v);
    }
    r.end();
    sd.finish(seen, v);
    done = true;
  });
  return done;
}

template <class E, class VS>
void read_tagged(CborReader& r, E& out, const EnumDef<E, VS>& d) {
  const CborReader::Mark start = r.mark();
  try {
    if (read_tagged_direct(r, out, d)) return;
  } catch (const DecodeFailure&) {
    // read again below, buffered: its failure is the one reported
  }
  r.rewind(start);
  // The tag of a message's own enum is a text; everything else is buffered.
  const Content whole = r.read_content();
  int index = -1;
  auto tag_of = [&](const Content& v) {
    if (v.kind != Content::Kind::string)
      fail("expected text string as variant tag", Errc::invalid_data);
    index = d.find(v.text());
    if (index < 0) d.unknown(v.text());
  };
  ContentReader rest{whole, Flavor::cbor};
  if (whole.kind == Content::Kind::map) {
    for (std::size_t n = 0; n < whole.pairs.size(); ++n) {
      const auto& [k, v] = whole.pairs[n];
      bool is_tag = (k.kind == Content::Kind::string || k.kind == Content::Kind::bytes) &&
                    k.text() == d.tag_key.view();
      if (!is_tag) continue;
      if (index >= 0) fail_duplicate_field(d.tag_key.view());
      tag_of(v);
      rest.skip_pair = n;
    }
    if (index < 0) fail_missing_field(d.tag_key.view());
  } else if (whole.kind == Content::Kind::seq) {
    if (whole.items.empty()) fail_missing_field(d.tag_key.view());
    tag_of(whole.items.front());
    rest.offset = 1;
  } else {
    fail_invalid_type(whole.unexpected(), d.expecting(), Flavor::cbor);
  }
  read_variant(rest, index, out, d);
}

template <class E, class VS>
void read_tagged(const ContentReader& r, E& out, const EnumDef<E, VS>& d) {
  const Content& c = r.c;
  int index = -1;
  // Buffered enums also take their tag as a byte string or as the variant's position; read
  // straight out of a JSON value, only a text names the variant.
  auto tag_of = [&](const Content& v) {
    if (r.flavor == Flavor::json_value && v.kind != Content::Kind::string)
      fail_invalid_type(v.unexpected(), "variant identifier", r.flavor);
    switch (v.kind) {
      case Content::Kind::string:
      case Content::Kind::bytes:
        index = d.find(v.text());
        if (index < 0) d.unknown(v.text());
        return;
      case Content::Kind::u64:
        if (!v.is_position()) fail_invalid_type(v.unexpected(), "variant identifier", r.flavor);
        if (v.u >= d.size)
          fail_invalid_value(Unexpected::unsigned_int(v.u),
                             "variant index 0 <= i < " + std::to_string(d.size), r.flavor);
        index = static_cast<int>(v.u);
        return;
      default:
        fail_invalid_type(v.unexpected(), "variant identifier", r.flavor);
    }
  };
  // The variant's members come from the buffered rest, also when the enum came from a value.
  ContentReader rest{c, r.flavor == Flavor::json_value ? Flavor::json : r.flavor};
  if (c.kind == Content::Kind::map) {
    for (std::size_t n = 0; n < c.pairs.size(); ++n) {
      const auto& [k, v] = c.pairs[n];
      bool is_tag = (k.kind == Content::Kind::string || k.kind == Content::Kind::bytes) &&
                    k.text() == d.tag_key.view();
      if (!is_tag) continue;
      if (index >= 0) fail_duplicate_field(d.tag_key.view());
      tag_of(v);
      rest.skip_pair = n;
    }
    if (index < 0) fail_missing_field(d.tag_key.view());
  } else if (c.kind == Content::Kind::seq) {
    if (c.items.empty()) fail_missing_field(d.tag_key.view());
    tag_of(c.items.front());
    rest.offset = 1;
  } else {
    fail_invalid_type(c.unexpected(), d.expecting(), r.flavor);
  }
  read_variant(rest, index, out, d);
}

// ---------------------------------------------------------------------------------------------
// Enums written as a word

template <class E>
struct Word {
  E value;
  FixedText<31> text;
};

template <class E, std::size_t N>
struct WordsDef {
  Name name;
  std::array<Word<E>, N> words;

  std::string_view text_of(E v) const {
    for (const auto& w : words)
      if (w.value == v) return w.text.view();
    return {};
  }
  [[noreturn]] void unknown(std::string_view word) const {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = words[i].text.view();
    fail_unknown_variant(word, names);
  }
  E lookup(std::string_view word) const {
    for (const auto& w : words)
      if (w.text.view() == word) return w.value;
    unknown(word);
  }
};

template <class E, std::size_t N>
constexpr WordsDef<E, N> words_def(std::string_view name, std::array<Word<E>, N> words) {
  return {Name(name), words};
}

template <class E, std::size_t N>
void read_words(JsonReader& r, E& out, const WordsDef<E, N>& d) {
  const int c = r.peek_value();
  auto lookup_here = [&](std::string_view word) {
    try {
      out = d.lookup(word);
    } catch (DecodeFailure& f) {
      r.position(f);
      throw;
    }
  };
  if (c == '"') {
    lookup_here(r.read_string("variant identifier"));
  } else if (c == '{') {
    r.begin_object();
    bool first = true;
    std::string key;
    if (!r.next_key(first, key)) r.raise("expected value");
    // Inside the one-member form the word is a step of the member path.
    r.push_key(key);
    lookup_here(key);
    r.colon();
    if (r.require_value() != 'n') r.fail_invalid_type_here("unit");
    r.expect_null();
    r.pop();
    const int close = r.peek_value();
    if (close < 0) r.raise("EOF while parsing an object");
    if (close != '}') r.raise("expected value");
    r.end_object();
  } else {
    r.require_value();
    r.raise_at_next("expected value");
  }
}

template <class E, std::size_t N>
void read_words(CborReader& r, E& out, const WordsDef<E, N>& d) {
  Content c = r.read_content();
  read_words(ContentReader{c, Flavor::cbor}, out, d);
}

// TOML gives a word as a string, or as a table whose only key is the word and whose value is
// empty; its failures have texts of their own.
bool is_toml_datetime(const Content& c);
void check_toml_unit_value(const Content& c);

template <class E, std::size_t N>
void read_words_toml(const Content& c, E& out, const WordsDef<E, N>& d) {
  if (c.kind == Content::Kind::string) {
    out = d.lookup(c.text());
    return;
  }
  if (c.kind != Content::Kind::map || is_toml_datetime(c)) fail("wanted string or table");
  if (c.pairs.empty()) fail("wanted exactly 1 element, found 0 elements");
  if (c.pairs.size() > 1) fail("wanted exactly 1 element, more than 1 element");
  out = d.lookup(c.pairs[0].key.text());
  check_toml_unit_value(c.pairs[0].value);
}

template <class E, std::size_t N>
void read_words(const ContentReader& r, E& out, const WordsDef<E, N>& d) {
  const Content& c = r.c;
  if (r.flavor == Flavor::toml) return read_words_toml(c, out, d);
  const Content* word = &c;
  if (c.kind == Content::Kind::map) {
    if (c.pairs.size() != 1)
      fail_invalid_value(Unexpected::of(Unexpected::Kind::map), "map with a single key", r.flavor);
    word = &c.pairs[0].key;
    const Content& v = c.pairs[0].value;
    // A JSON null or an empty map; a CBOR null is an Option value, not a unit.
    bool unit = v.kind == Content::Kind::unit || (v.kind == Content::Kind::map && v.pairs.empty());
    if (!unit) fail_invalid_type(v.unexpected(), "unit", r.flavor);
  } else if (c.kind != Content::Kind::string && c.kind != Content::Kind::bytes) {
    fail_invalid_type(c.unexpected(), "string or map", r.flavor);
  }
  switch (word->kind) {
    case Content::Kind::string:
    case Content::Kind::bytes:
      out = d.lookup(word->text());
      return;
    case Content::Kind::u64:
      if (!word->is_position())
        fail_invalid_type(word->unexpected(), "variant identifier", r.flavor);
      if (word->u >= N)
        fail_invalid_value(Unexpected::unsigned_int(word->u),
                           "variant index 0 <= i < " + std::to_string(N), r.flavor);
      out = d.words[word->u].value;
      return;
    default:
      fail_invalid_type(word->unexpected(), "variant identifier", r.flavor);
  }
}

// ---------------------------------------------------------------------------------------------
// Boxed values encode, decode and render as the value they hold

template <class T>
void zelk_write(JsonWriter& w, const Boxed<T>& v) {
  write_value(w, *v);
}
template <class T>
void zelk_write(CborWriter& w, const Boxed<T>& v) {
  write_value(w, *v);
}
template <class T>
void zelk_write(nlohmann::json& out, const Boxed<T>& v) {
  write_value(out, *v);
}
template <class T>
void zelk_read(JsonReader& r, Boxed<T>& v) {
  read_value(r, *v);
}
template <class T>
void zelk_read(CborReader& r, Boxed<T>& v) {
  read_value(r, *v);
}
template <class T>
void zelk_read(const ContentReader& r, Boxed<T>& v) {
  read_value(r, *v);
}
template <class T>
void zelk_debug(std::string& out, const Boxed<T>& v) {
  debug_value(out, *v);
}
template <class T>
std::string zelk_expecting(const Boxed<T>*) {
  return expecting_of<T>();
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
std::string to_json(const T& v) {
  std::string s;
  s.reserve(256);
  JsonWriter w(s);
  write_value(w, v);
  return s;
}

// Indented by two spaces per level: the form of the program's own files.
template <class T>
std::string to_json_pretty(const T& v) {
  std::string s;
  JsonWriter w(s, JsonWriter::Style::pretty);
  write_value(w, v);
  return s;
}

template <class T>
std::vector<std::uint8_t> to_cbor(const T& v) {
  std::vector<std::uint8_t> out;
  out.reserve(256);
  CborWriter w(out);
  write_value(w, v);
  return out;
}

// The value form: a free-form JSON value whose objects hold their members sorted by key.
template <class T>
nlohmann::json to_value(const T& v) {
  nlohmann::json out;
  write_value(out, v);
  return out;
}

// The debug rendering of a value (see debug_value).
template <class T>
std::string to_debug(const T& v) {
  std::string s;
  debug_value(s, v);
  return s;
}

// Reads one whole JSON text; only white space may follow the value.
template <class T>
Result<T> from_json(std::string_view text) {
  try {
    JsonReader r(text);
    T v{};
    read_value(r, v);
    r.finish();
    return v;
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
}

// Reads a local API request body: like from_json, and a failure inside a member names the
// member's path first ("participants[2].capId: invalid type: ...").
template <class T>
Result<T> from_json_tracked(std::string_view text) {
  JsonReader r(text);
  r.track_paths();
  try {
    T v{};
    read_value(r, v);
    r.finish();
    return v;
  } catch (DecodeFailure& f) {
    std::string path = r.path();
    return Error(path.empty() ? std::move(f.message) : path + ": " + f.message, f.kind);
  }
}

// Reads one CBOR item into a value of the caller's (a fresh one), as from_cbor below does,
// for a message that is to live inside something larger and would otherwise be moved there
// after reading. On failure `out` holds what was read before it.
template <class T>
Result<void> from_cbor_into(std::span<const std::uint8_t> bytes, T& out) {
  try {
    CborReader r(bytes);
    read_value(r, out);
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
  return ok();
}

// Reads one CBOR item from the start of the bytes; bytes after it are ignored. Failures carry
// their kind: Errc::unexpected_eof, Errc::unsupported, Errc::invalid_data, or Errc::other for
// a value of the wrong type, a missing or repeated member and the like.
template <class T>
Result<T> from_cbor(std::span<const std::uint8_t> bytes) {
  // Read in place into the result that is returned: a message is never moved after reading.
  Result<T> out{T{}};
  if (Result<void> read = from_cbor_into(bytes, *out); !read) out = std::move(read).error();
  return out;
}

// Reads a typed value out of a free-form JSON value.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  try {
    Content c = content_of(value);
    T v{};
    read_value(ContentReader{c, Flavor::json_value}, v);
    return v;
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
}

}  // namespace zelk::codec

// ---------------------------------------------------------------------------------------------
// Definition macros: use in the .cpp, inside the type's namespace.

#define ZELK_CODEC_FUNCTIONS_(Type, def, expect, write, read, debug)                \
  [[maybe_unused]] void zelk_write(::zelk::codec::JsonWriter& w, const Type& v) {   \
    write(w, v, def);                                                               \
  }                                                                                 \
  [[maybe_unused]] void zelk_debug(std::string& out, const Type& v) {               \
    debug(out, v, def);                                                             \
  }                                                                                 \
  [[maybe_unused]] void zelk_write(::zelk::codec::CborWriter& w, const Type& v) {   \
    write(w, v, def);                                                               \
  }                                                                                 \
  [[maybe_unused]] void zelk_write(::nlohmann::json& w, const Type& v) {            \
    write(w, v, def);                                                               \
  }                                                                                 \
  [[maybe_unused]] void zelk_read(::zelk::codec::JsonReader& r, Type& v) {          \
    read(r, v, def);                                                                \
  }                                                                                 \
  [[maybe_unused]] void zelk_read(::zelk::codec::CborReader& r, Type& v) {          \
    read(r, v, def);                                                                \
  }                                                                                 \
  [[maybe_unused]] void zelk_read(const ::zelk::codec::ContentReader& r, Type& v) { \
    read(r, v, def);                                                                \
  }                                                                                 \
  [[maybe_unused]] std::string zelk_expecting(const Type*) {                        \
    return expect;                                                                  \
  }

// The members of a struct, or of a variant used in ZELK_DEFINE_TAGGED: defines the constant
// zelk_fields_<Type>.
#define ZELK_FIELDS(Type, ...) \
  [[maybe_unused]] constexpr auto zelk_fields_##Type = std::make_tuple(__VA_ARGS__)

// A struct named `Name` in failure texts ("struct Name").
#define ZELK_DEFINE_STRUCT(Type, Name, ...)                                                       \
  ZELK_FIELDS(Type, __VA_ARGS__);                                                                 \
  constexpr auto zelk_def_##Type = ::zelk::codec::struct_def<Type>(Name, "", zelk_fields_##Type); \
  ZELK_CODEC_FUNCTIONS_(Type, zelk_def_##Type, zelk_def_##Type.expecting(),                       \
                        ::zelk::codec::write_struct, ::zelk::codec::read_struct,                  \
                        ::zelk::codec::debug_struct)

// The same, for a struct whose CBOR reader skips the value of an unknown key whole, whatever
// it holds: tags, half floats and simple values, which every other reader refuses.
#define ZELK_DEFINE_STRUCT_SKIPPING_ANY(Type, Name, ...)                                    \
  ZELK_FIELDS(Type, __VA_ARGS__);                                                           \
  constexpr auto zelk_def_##Type =                                                          \
      ::zelk::codec::struct_def<Type>(Name, "", zelk_fields_##Type).skipping_any_unknown(); \
  ZELK_CODEC_FUNCTIONS_(Type, zelk_def_##Type, zelk_def_##Type.expecting(),                 \
                        ::zelk::codec::write_struct, ::zelk::codec::read_struct,            \
                        ::zelk::codec::debug_struct)

// An internally tagged enum: Type derives from std::variant<V...>; list one
// zelk::codec::variant<V>(tag, name, zelk_fields_V) or unit_variant<V>(tag, name) per
// alternative, in the variant's order.
#define ZELK_DEFINE_TAGGED(Type, Name, TagKey, ...)                              \
  constexpr auto zelk_def_##Type =                                               \
      ::zelk::codec::enum_def<Type>(Name, TagKey, std::make_tuple(__VA_ARGS__)); \
  ZELK_CODEC_FUNCTIONS_(Type, zelk_def_##Type, zelk_def_##Type.expecting(),      \
                        ::zelk::codec::write_tagged, ::zelk::codec::read_tagged, \
                        ::zelk::codec::debug_tagged)

namespace zelk::codec {
template <class E, std::size_t N, class Out>
void write_words(Out& w, const E& v, const WordsDef<E, N>& d) {
  if constexpr (std::is_same_v<Out, nlohmann::json>)
    w = std::string(d.text_of(v));
  else if constexpr (std::is_same_v<Out, JsonWriter>)
    w.string(d.text_of(v));
  else
    w.text(d.text_of(v));
}
template <class E, std::size_t N>
void debug_words(std::string& out, const E& v, const WordsDef<E, N>& d) {
  out += debug_variant_name(d.text_of(v));
}
}  // namespace zelk::codec

// An enum written as a word: list {Type::Value, "word"} pairs in declaration order.
#define ZELK_DEFINE_WORDS(Type, Name, ...)                                                     \
  constexpr auto zelk_def_##Type =                                                             \
      ::zelk::codec::words_def(Name, std::to_array<::zelk::codec::Word<Type>>({__VA_ARGS__})); \
  ZELK_CODEC_FUNCTIONS_(Type, zelk_def_##Type, "enum " + std::string(Name),                    \
                        ::zelk::codec::write_words, ::zelk::codec::read_words,                 \
                        ::zelk::codec::debug_words)

namespace zelk::codec {
// A value written as a text and read from one: open code sets that keep unknown texts. The
// conversions are lambdas without captures (types, not pointers: see FixedText).
template <class T, class ToText, class FromText, class Debug = NoDefault>
struct TextDef {
  [[no_unique_address]] ToText to_text;      // std::string(const T&)
  [[no_unique_address]] FromText from_text;  // T(std::string_view)
  // The debug rendering, std::string(const T&); without one the text is shown quoted.
  [[no_unique_address]] Debug debug{};
};
template <class T, class ToText, class FromText, class... Debug>
constexpr TextDef<T, ToText, FromText, Debug...> text_def(ToText to, FromText from,
                                                          Debug... debug) {
  static_assert(std::is_empty_v<ToText> && std::is_empty_v<FromText> &&
                (std::is_empty_v<Debug> && ...));
  return {to, from, debug...};
}
template <class T, class... D, class Out>
void write_as_text(Out& w, const T& v, const TextDef<T, D...>& d) {
  write_value(w, d.to_text(v));
}
template <class T, class To, class From, class Debug>
void debug_as_text(std::string& out, const T& v, const TextDef<T, To, From, Debug>& d) {
  if constexpr (std::is_same_v<Debug, NoDefault>)
    out += debug_quoted(d.to_text(v));
  else
    out += d.debug(v);
}
template <class T, class... D, class R>
void read_as_text(R& r, T& v, const TextDef<T, D...>& d) {
  std::string s;
  read_value(r, s);
  v = d.from_text(s);
}
}  // namespace zelk::codec

#define ZELK_AS_TEXT_DEBUG_(Type, Debug) , [](const Type& v) -> std::string { return Debug(v); }

// Optionally a fourth argument: the debug rendering, std::string(const Type&).
#define ZELK_DEFINE_AS_TEXT(Type, ToText, FromText, ...)                                    \
  constexpr auto zelk_def_##Type =                                                          \
      ::zelk::codec::text_def<Type>([](const Type& v) -> std::string { return ToText(v); }, \
                                    [](std::string_view s) -> Type {                        \
                                      return FromText(s);                                   \
                                    } __VA_OPT__(ZELK_AS_TEXT_DEBUG_(Type, __VA_ARGS__)));  \
  ZELK_CODEC_FUNCTIONS_(Type, zelk_def_##Type, std::string("a string"),                     \
                        ::zelk::codec::write_as_text, ::zelk::codec::read_as_text,          \
                        ::zelk::codec::debug_as_text)
