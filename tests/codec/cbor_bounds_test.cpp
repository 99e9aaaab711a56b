// What reading CBOR allocates for the counts its input declares. The heap requests of this
// test program pass a counter here, which a test turns on around one read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "codec/cbor.h"
#include "codec/codec.h"
#include "core/encoding.h"

namespace {

thread_local bool g_counting = false;
thread_local std::size_t g_requested = 0;

}  // namespace

// The standard operator delete hands the block to free(), as it does the runtime's own.
void* operator new(std::size_t size) {
  if (g_counting) g_requested += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace zelk::codec {
namespace {

// The bytes the heap was asked for while `read` ran.
template <class F>
std::size_t requested_by(F read) {
  g_requested = 0;
  g_counting = true;
  read();
  g_counting = false;
  return g_requested;
}

Bytes repeat(std::initializer_list<std::uint8_t> head, int times, Bytes tail = {}) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Arrays nested `depth` deep, each declaring exactly as many items as the input holds after
// its head, over `pad` zero items: each count alone fits, together they cannot.
Bytes counts_that_fit_one_by_one(int depth, std::size_t pad) {
  const std::size_t size = static_cast<std::size_t>(depth) * 5 + pad;
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    const auto left = static_cast<std::uint32_t>(size - out.size() - 5);
    out.insert(out.end(),
               {0x9a, static_cast<std::uint8_t>(left >> 24), static_cast<std::uint8_t>(left >> 16),
                static_cast<std::uint8_t>(left >> 8), static_cast<std::uint8_t>(left)});
  }
  out.resize(size, 0x00);
  return out;
}

TEST(CborReaderBounds, DeclaredCountsReserveNoMoreThanTheInputCouldHold) {
  using Deep = std::vector<std::vector<std::vector<std::vector<std::string>>>>;
  const std::uint8_t huge_array[] = {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::uint8_t huge_map[] = {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char* name;
    Bytes input;
    bool typed;  // read as Deep, else as free-form content
  };
  Bytes maps;  // maps of 2^64 - 1 pairs whose first key is the next map
  for (int i = 0; i < 60; ++i) maps.insert(maps.end(), std::begin(huge_map), std::end(huge_map));
  Bytes arrays;
  for (int i = 0; i < 60; ++i)
    arrays.insert(arrays.end(), std::begin(huge_array), std::end(huge_array));
  const Case cases[] = {
      {"arrays of 2^64 - 1 items, 60 deep", arrays, false},
      {"arrays of 2^32 - 1 items, 60 deep", repeat({0x9a, 0xff, 0xff, 0xff, 0xff}, 60, {0x01}),
       false},
      {"maps of 2^64 - 1 pairs, 60 deep", maps, false},
      {"counts that fit one by one, 60 deep", counts_that_fit_one_by_one(60, 4000), false},
      {"typed vectors of 2^32 - 1 items, 4 deep", repeat({0x9a, 0xff, 0xff, 0xff, 0xff}, 4), true},
  };
  for (const Case& c : cases) {
    Errc kind = Errc::other;
    std::string message;
    const std::size_t requested = requested_by([&] {
      if (c.typed) {
        auto r = from_cbor<Deep>(c.input);
        if (!r) kind = r.error().code(), message = r.error().message();
        return;
      }
      try {
        CborReader r(c.input);
        (void)r.read_content();
      } catch (const DecodeFailure& f) {
        kind = f.kind, message = f.message;
      }
    });
    EXPECT_EQ(kind, Errc::unexpected_eof) << c.name << ": " << message;
    EXPECT_EQ(message, "unexpected end of input") << c.name;
    // Room for every byte of the input as an item (and the growth of the one array that is
    // read to the end), not for what the counts declare.
    EXPECT_LE(requested, 4 * c.input.size() * sizeof(Content) + 4096) << c.name;
  }
}

TEST(CborReaderBounds, CountsTheInputHoldsStillTakeTheirRoomOnce) {
  // 3 items, then a map of 2 pairs, then an array of 2: each container reserved exactly.
  const Bytes input = {0x83, 0x01, 0xa2, 0x61, 0x61, 0x01, 0x61, 0x62, 0x02, 0x82, 0x03, 0x04};
  CborReader r(input);
  const Content c = r.read_content();
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items.capacity(), 3u);
  EXPECT_EQ(c.items[1].pairs.capacity(), 2u);
  EXPECT_EQ(c.items[2].items.capacity(), 2u);

  auto typed = from_cbor<std::vector<std::vector<std::uint64_t>>>(
      Bytes{0x82, 0x83, 0x01, 0x02, 0x03, 0x81, 0x04});
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->capacity(), 2u);
  EXPECT_EQ((*typed)[0].capacity(), 3u);
  EXPECT_EQ((*typed)[1].capacity(), 1u);
}

}  // namespace
}  // namespace zelk::codec
