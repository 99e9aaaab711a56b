#include "codec/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/codec.h"
#include "core/encoding.h"
#include "sample_types.h"

namespace zelk::codec {
namespace {

std::string hex_of(const std::vector<std::uint8_t>& b) {
  return hex_encode(b);
}

template <class T>
std::string cbor_hex(const T& v) {
  return hex_of(to_cbor(v));
}

Bytes unhex(std::string_view h) {
  return *hex_decode(h);
}

TEST(CborWriter, HeadsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  };
  for (Case c : {Case{0, "00"}, Case{23, "17"}, Case{24, "1818"}, Case{255, "18ff"},
                 Case{256, "190100"}, Case{65535, "19ffff"}, Case{65536, "1a00010000"},
                 Case{4294967295u, "1affffffff"}, Case{4294967296u, "1b0000000100000000"},
                 Case{std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"}}) {
    EXPECT_EQ(cbor_hex(c.v), c.hex) << c.v;
  }
  // The same rule for text lengths and array counts.
  EXPECT_EQ(cbor_hex(std::string(23, 'a')).substr(0, 2), "77");
  EXPECT_EQ(cbor_hex(std::string(24, 'a')).substr(0, 4), "7818");
  EXPECT_EQ(cbor_hex(std::vector<bool>(256, true)).substr(0, 6), "990100");
}

TEST(CborWriter, TextsAreTheirHeadThenTheirBytes) {
  struct Case {
    std::size_t size;
    const char* head;
  };
  for (Case c : {Case{0, "60"}, Case{1, "61"}, Case{23, "77"}, Case{24, "7818"}, Case{255, "78ff"},
                 Case{256, "790100"}, Case{65535, "79ffff"}, Case{65536, "7a00010000"}}) {
    std::string text(c.size, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // Written after what the buffer holds already, one text after another.
    Bytes out{0xa2};
    CborWriter w(out);
    w.text(text);
    w.text("\xc3\xa9");
    const std::string hex = hex_of(out);
    const std::string want_body = hex_of(Bytes(text.begin(), text.end()));
    EXPECT_EQ(hex, "a2" + std::string(c.head) + want_body + "62c3a9") << c.size;
  }
}

TEST(CborWriter, NegativeIntegersBooleansAndFloats) {
  EXPECT_EQ(cbor_hex(std::int64_t{-1}), "20");
  EXPECT_EQ(cbor_hex(std::int64_t{-24}), "37");
  EXPECT_EQ(cbor_hex(std::int64_t{-25}), "3818");
  EXPECT_EQ(cbor_hex(std::int64_t{-500}), "3901f3");
  EXPECT_EQ(cbor_hex(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff");
  EXPECT_EQ(cbor_hex(std::int64_t{7}), "07");
  EXPECT_EQ(cbor_hex(true), "f5");
  EXPECT_EQ(cbor_hex(false), "f4");
  // 32-bit floats are always five bytes, never shortened to half precision.
  EXPECT_EQ(cbor_hex(0.5f), "fa3f000000");
  EXPECT_EQ(cbor_hex(0.0f), "fa00000000");
  EXPECT_EQ(cbor_hex(std::numeric_limits<float>::infinity()), "fa7f800000");
}

TEST(CborWriter, FreeFormValues) {
  using nlohmann::json;
  // null is an empty array; floats are doubles; object members in ascending key order.
  EXPECT_EQ(cbor_hex(json(nullptr)), "80");
  EXPECT_EQ(cbor_hex(json{{"a", nullptr}}), "a1616180");
  json ba = json::object();
  ba["b"] = 1;
  ba["a"] = 2;
  EXPECT_EQ(cbor_hex(ba), "a2616102616201");
  EXPECT_EQ(cbor_hex(json(1.5)), "fb3ff8000000000000");
  EXPECT_EQ(cbor_hex(json(-3)), "22");
  EXPECT_EQ(cbor_hex(json{{"k", json::array({true, "x", json::object()})}}), "a1616b83f56178a0");
}

TEST(CborReader, FreeFormValuesReadBack) {
  using nlohmann::json;
  struct Case {
    const char* hex;
    json want;
  };
  for (const Case& c :
       {Case{"80", json::array()}, Case{"f6", json(nullptr)}, Case{"f7", json(nullptr)},
        Case{"fb7ff8000000000000", json(nullptr)},  // NaN reads as null
        Case{"fa3f000000", json(0.5)}, Case{"3901f3", json(-500)},
        Case{"9f0102ff", json::array({1, 2})},
        Case{"bf6162016161f5ff", json{{"a", true}, {"b", 1}}},
        Case{"7f626162626364ff", json("abcd")},
        // Keys in the shorter-first order land sorted; a repeated key keeps its last value,
        // whatever the first one was; an indefinite key reads as its joined chunks.
        Case{"a2616201626161 02", json{{"aa", 2}, {"b", 1}}},
        Case{"a3616101616202616103", json{{"a", 3}, {"b", 2}}},
        Case{"a26161820102 6161a1617a80", json{{"a", {{"z", json::array()}}}}},
        Case{"a2 7f6161ff f4 6162 9f61786179ff",
             json{{"a", false}, {"b", json::array({"x", "y"})}}},
        // A text longer than fits inside a string object; arrays nested in arrays and maps.
        Case{"781a 6162636465666768696a6b6c6d6e6f707172737475767778797a",
             json("abcdefghijklmnopqrstuvwxyz")},
        Case{"82 a1616b82 01 80 9f a0 ff",
             json::array(
                 {json{{"k", json::array({1, json::array()})}}, json::array({json::object()})})},
        // More items than the room an array takes up front.
        Case{
            "94 000102030405060708090a0b0c0d0e0f10111213",
            json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})}}) {
    std::string h = c.hex;
    std::erase(h, ' ');
    auto r = from_cbor<json>(unhex(h));
    ASSERT_TRUE(r) << c.hex << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.hex;
  }
}

TEST(CborReader, UnsupportedMalformedAndTruncatedItems) {
  struct Case {
    const char* hex;
    Errc kind;
  };
  for (Case c : {
           Case{"", Errc::unexpected_eof}, Case{"19ff", Errc::unexpected_eof},
           Case{"6461", Errc::unexpected_eof}, Case{"82 01", Errc::unexpected_eof},
           Case{"f93c00", Errc::unsupported},  // half precision
           Case{"c0 00", Errc::unsupported},   // a tag
           Case{"e0", Errc::unsupported},      // simple value
           Case{"f8 20", Errc::unsupported}, Case{"ff", Errc::unsupported},
           Case{"1c", Errc::invalid_data},                   // additional information 28
           Case{"62 c3 28", Errc::invalid_data},             // not UTF-8
           Case{"3b 8000000000000000", Errc::invalid_data},  // below -2^63
           // Counts far beyond the input end where the input does.
           Case{"9b ffffffffffffffff 01", Errc::unexpected_eof},
           Case{"81 9a ffffffff 9a ffffffff 80", Errc::unexpected_eof},
           Case{"bb ffffffffffffffff 6161 01", Errc::unexpected_eof},
           Case{"a1 01 02", Errc::invalid_data},  // a key that is not text
       }) {
    std::string h = c.hex;
    std::erase(h, ' ');
    auto r = from_cbor<nlohmann::json>(unhex(h));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().code(), c.kind) << c.hex << ": " << r.error().message();
  }
}

TEST(CborReader, NestingBudget) {
  // A scalar may sit 127 arrays deep; 128 deep fails. An empty array may be the 128th level.
  auto nested = [](int depth, const std::string& inner) {
    std::string h;
    for (int i = 0; i < depth; ++i) h += "81";
    return unhex(h + inner);
  };
  EXPECT_TRUE(from_cbor<nlohmann::json>(nested(127, "01")));
  auto deep = from_cbor<nlohmann::json>(nested(128, "01"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), Errc::invalid_data);
  EXPECT_TRUE(from_cbor<nlohmann::json>(nested(127, "80")));
  EXPECT_FALSE(from_cbor<nlohmann::json>(nested(128, "80")));
}

TEST(CborReader, BigIntegersAreNamedInTheFailure) {
  auto r = from_cbor<std::uint64_t>(unhex("c249010000000000000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid type: integer `18446744073709551616` as u128, expected u64");
  auto n = from_cbor<nlohmann::json>(unhex("c349010000000000000000"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "invalid type: integer `-18446744073709551617` as i128, expected any valid JSON value");
}

}  // namespace
}  // namespace zelk::codec
