#include "net/stream_io.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/socket_pair.h"

namespace zelk::net {
namespace {

using test::SocketPair;

TEST(StreamIo, ReadToEndStopsAtCloseOrAtTheLimit) {
  struct Case {
    std::size_t sent;
    std::uint64_t limit;
    std::size_t expect;
  };
  for (Case c : {Case{0, 16, 0}, Case{10, 16, 10}, Case{16, 16, 16}, Case{17, 16, 16},
                 Case{300000, 1 << 20, 300000}}) {
    SocketPair pair;
    std::vector<std::uint8_t> data(c.sent, 0x5a);
    Result<std::vector<std::uint8_t>> got = Error("not run");
    auto writer = [&]() -> boost::asio::awaitable<void> {
      auto r = co_await write_all(*pair.a, data);
      EXPECT_TRUE(r);
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> boost::asio::awaitable<void> {
      got = co_await read_to_end(*pair.b, c.limit);
    };
    pair.run(writer(), reader());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.expect) << "sent " << c.sent << " limit " << c.limit;
  }
}

// Large bodies are gathered in pieces of growing size: every byte comes back in order,
// whether the body or the limit ends inside a piece, on its edge or just past it.
TEST(StreamIo, ReadToEndKeepsEveryByteInOrderAcrossItsPieces) {
  constexpr std::size_t K = 1024;
  struct Case {
    std::size_t sent;
    std::uint64_t limit;
  };
  for (Case c :
       {Case{64 * K - 1, 8 * K * K}, Case{64 * K, 8 * K * K}, Case{64 * K + 1, 8 * K * K},
        Case{192 * K, 8 * K * K}, Case{192 * K + 1, 8 * K * K}, Case{5 * K * K + 7, 8 * K * K},
        Case{300 * K, 64 * K}, Case{300 * K, 192 * K}, Case{300 * K, 192 * K + 3}}) {
    SocketPair pair;
    std::vector<std::uint8_t> data(c.sent);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    Result<std::vector<std::uint8_t>> got = Error("not run");
    auto writer = [&]() -> boost::asio::awaitable<void> {
      auto r = co_await write_all(*pair.a, data);
      (void)r;  // the reader may stop at its limit before everything is taken
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> boost::asio::awaitable<void> {
      got = co_await read_to_end(*pair.b, c.limit);
      pair.b->reset();
    };
    pair.run(writer(), reader());
    ASSERT_TRUE(got) << got.error().message();
    const std::size_t want = std::min<std::uint64_t>(c.sent, c.limit);
    ASSERT_EQ(got->size(), want) << "sent " << c.sent << " limit " << c.limit;
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin()))
        << "sent " << c.sent << " limit " << c.limit;
  }
}

// A gather write of more buffers than one system call takes, empty ones among them, sends
// every byte in order; the spans are used up as the bytes go.
TEST(StreamIo, WriteAllGatherSendsEveryBufferInOrder) {
  struct Case {
    std::size_t buffers;
    std::size_t size;  // of buffer i: (i * size) % 70001, so some are empty
  };
  for (Case c : {Case{1, 5}, Case{3, 0}, Case{64, 977}, Case{65, 977}, Case{300, 12289}}) {
    SocketPair pair;
    std::vector<std::vector<std::uint8_t>> pieces(c.buffers);
    std::vector<std::uint8_t> whole;
    for (std::size_t i = 0; i < c.buffers; ++i) {
      pieces[i].resize((i * c.size) % 70001);
      for (auto& b : pieces[i]) b = static_cast<std::uint8_t>(whole.size() % 253 + i);
      whole.insert(whole.end(), pieces[i].begin(), pieces[i].end());
    }
    std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
    Result<std::vector<std::uint8_t>> got = Error("not run");
    auto writer = [&]() -> boost::asio::awaitable<void> {
      auto r = co_await write_all_gather(*pair.a, spans);
      EXPECT_TRUE(r) << r.error().message();
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> boost::asio::awaitable<void> {
      got = co_await read_to_end(*pair.b, 64 << 20);
    };
    pair.run(writer(), reader());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == whole) << c.buffers << " buffers: " << got->size() << " of " << whole.size()
                               << " bytes";
    for (const auto& s : spans) EXPECT_TRUE(s.empty());
  }
}

}  // namespace
}  // namespace zelk::net
