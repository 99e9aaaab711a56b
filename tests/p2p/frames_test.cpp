// Length-prefixed frames read through a buffer, over a real TCP connection.
#include <gtest/gtest.h>

#include "net/stream_io.h"
#include "p2p/detail/byte_buffer.h"
#include "p2p/detail/frames.h"
#include "p2p/varint.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// A read's room behind the unread bytes: used as it is while it holds at least `least` bytes
// (the unread bytes stay where they are), else made to hold `want` by moving the unread bytes
// to the front or by a larger buffer; either way the unread bytes are kept as they were.
TEST(ByteBuffer, ARoomLargeEnoughIsUsedInPlaceAndASmallOneIsMadeWhole) {
  struct Case {
    std::size_t filled, consumed, least, want;
    bool in_place;
  };
  // The buffer holds 1024 bytes when the case starts.
  const Case cases[] = {
      {1000, 200, 16, 512, true},     // 24 behind, 16 asked at least
      {300, 100, 512, 1024, true},    // 724 behind
      {900, 800, 512, 512, false},    // 124 behind: the unread 100 move to the front
      {1000, 10, 512, 1024, false},   // 24 behind and too little in front: a larger buffer
      {1024, 1024, 512, 1024, true},  // all consumed: the buffer starts over from its front
  };
  for (const auto& c : cases) {
    detail::ByteBuffer b;
    auto first = b.prepare(1024);
    ASSERT_GE(first.size(), 1024u);
    const std::size_t cap = first.size();
    for (std::size_t i = 0; i < c.filled; ++i) first[i] = static_cast<std::uint8_t>(i * 13);
    b.commit(c.filled);
    b.consume(c.consumed);
    const Bytes unread(b.data(), b.data() + b.size());
    const std::uint8_t* unread_at = b.data();
    const bool fits = cap - c.filled >= c.least || c.filled == c.consumed;
    auto room = b.prepare_some(c.least, c.want);
    EXPECT_EQ(fits, c.in_place) << c.filled << "/" << c.consumed;
    EXPECT_GE(room.size(), fits ? c.least : c.want) << c.filled << "/" << c.consumed;
    EXPECT_TRUE(Bytes(b.data(), b.data() + b.size()) == unread) << c.filled << "/" << c.consumed;
    EXPECT_EQ(room.data(), b.data() + b.size());
    if (fits && !unread.empty()) {
      EXPECT_EQ(b.data(), unread_at) << "unread bytes moved";
    }
  }
}

// A buffer whose first storage is a kept block: pieces that fit stay in it, more moves them
// (in order) to storage of its own, a move hands the bytes over, and a dropped buffer's block
// serves the thread's next one.
TEST(ByteBuffer, AKeptFirstBlockHoldsSmallPiecesGrowsWhenFullAndIsReused) {
  constexpr std::size_t kBlock = detail::ByteBuffer::kKeptBlockSize;
  for (std::size_t total : {std::size_t{40}, kBlock, kBlock + 1, 3 * kBlock}) {
    Bytes expected;
    const std::uint8_t* first_block = nullptr;
    {
      detail::ByteBuffer b(detail::ByteBuffer::kKeptFirst);
      for (std::size_t at = 0; at < total; at += 40) {
        Bytes piece(std::min<std::size_t>(40, total - at), static_cast<std::uint8_t>(at / 40));
        b.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        if (first_block == nullptr) first_block = b.data();
      }
      detail::ByteBuffer moved(std::move(b));
      EXPECT_TRUE(b.empty());
      EXPECT_TRUE(Bytes(moved.data(), moved.data() + moved.size()) == expected) << total;
      EXPECT_EQ(moved.data() == first_block, total <= kBlock) << total;
    }
    if (total > kBlock) continue;  // its block was given back as it grew, not at the end
    detail::ByteBuffer next(detail::ByteBuffer::kKeptFirst);
    next.append(Bytes{1});
    EXPECT_EQ(next.data(), first_block) << total;
  }
}

TEST(FrameReader, ReadsFramesSkipsOversizedOnesAndGivesUpOnAbsurdLengths) {
  zelk::test::SocketPair pair;
  constexpr std::size_t kLimit = 1000;
  Bytes wire;
  detail::append_frame(wire, Bytes{1, 2, 3});
  detail::append_frame(wire, Bytes{});
  detail::append_frame(wire, Bytes(kLimit + 1, 9));  // skipped whole
  detail::append_frame(wire, Bytes(kLimit, 4));
  std::vector<Result<std::optional<Bytes>>> got;
  pair.run(
      [&]() -> asio::awaitable<void> {
        auto w = co_await net::write_all(*pair.a, wire);
        EXPECT_TRUE(w);
        co_await pair.a->shutdown_write();
      }(),
      [&]() -> asio::awaitable<void> {
        detail::FrameReader reader(*pair.b, kLimit);
        for (int i = 0; i < 5; ++i) got.push_back(co_await reader.next());
      }());
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0] && *got[0]);
  EXPECT_EQ(**got[0], (Bytes{1, 2, 3}));
  ASSERT_TRUE(got[1] && *got[1]);
  EXPECT_TRUE((*got[1])->empty());
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().code(), Errc::limit_exceeded);
  ASSERT_TRUE(got[3] && *got[3]);
  EXPECT_EQ(**got[3], Bytes(kLimit, 4));
  ASSERT_TRUE(got[4]);
  EXPECT_FALSE(*got[4]);  // clean end between frames

  struct Case {
    const char* name;
    Bytes wire;
    Errc code;
  };
  Bytes absurd;
  append_uvarint(absurd, std::uint64_t{1} << 40);
  Bytes cut;
  detail::append_frame(cut, Bytes(10, 1));
  cut.resize(5);
  const Case cases[] = {
      {"a length far over the limit", absurd, Errc::invalid_data},
      {"the stream ends inside a frame", cut, Errc::unexpected_eof},
      {"a length prefix that never ends", Bytes(10, 0xff), Errc::invalid_data},
  };
  for (const auto& c : cases) {
    zelk::test::SocketPair p;
    Result<std::optional<Bytes>> r = Error("not read");
    p.run(
        [&]() -> asio::awaitable<void> {
          auto w = co_await net::write_all(*p.a, c.wire);
          EXPECT_TRUE(w);
          co_await p.a->shutdown_write();
        }(),
        [&]() -> asio::awaitable<void> {
          detail::FrameReader reader(*p.b, kLimit);
          r = co_await reader.next();
        }());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace zelk::p2p
