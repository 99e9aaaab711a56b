#include "net/stream_io.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
  constexpr std::size_t kFirst = 1000;  // the first block's size
  for (Case c :
       {Case{kFirst - 1, 8 * K * K},  Case{kFirst, 8 * K * K},        Case{kFirst + 1, 8 * K * K},
        Case{kFirst + 1, kFirst},     Case{kFirst + 1, kFirst + 1},   Case{K, kFirst + 5},
        Case{K, 8 * K * K},           Case{K + 1, 8 * K * K},         Case{4 * K, 8 * K * K},
        Case{4 * K + 1, 8 * K * K},   Case{4 * K + 1, 2 * K},         Case{64 * K - 1, 8 * K * K},
        Case{64 * K, 8 * K * K},      Case{64 * K + 1, 8 * K * K},    Case{192 * K, 8 * K * K},
        Case{192 * K + 1, 8 * K * K}, Case{5 * K * K + 7, 8 * K * K}, Case{300 * K, 64 * K},
        Case{300 * K, 192 * K},       Case{300 * K, 192 * K + 3}}) {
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

// A stream without a gather write of its own: records each write, takes at most `accept`
// bytes of it.
class RecordingStream final : public ByteStream {
 public:
  explicit RecordingStream(std::size_t accept) : accept_(accept) {}
  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override {
    co_return IoResult{};
  }
  boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), accept_);
    writes.push_back(n);
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{{}, n};
  }
  boost::asio::awaitable<boost::system::error_code> shutdown_write() override {
    co_return boost::system::error_code{};
  }
  void reset() override {}

  std::vector<std::size_t> writes;
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t accept_;
};

// The default gather write joins small buffers into one write (a header and its payload do
// not become two writes) and keeps the order through partial writes.
TEST(StreamIo, DefaultGatherWriteJoinsSmallBuffers) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t accept;
    std::vector<std::size_t> writes;
  };
  const std::size_t big = 300 * 1024;
  for (const Case& c :
       {Case{{12, 100, 12, 100}, 1 << 20, {224}}, Case{{0, 12, 0, 100}, 1 << 20, {112}},
        Case{{12, 100, 12, 100}, 50, {50, 50, 50, 50, 24}},
        Case{{12, big}, 1 << 20, {256 * 1024, big + 12 - 256 * 1024}},
        Case{{big, 12}, 1 << 20, {big, 12}}}) {
    RecordingStream s(c.accept);
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> whole;
    for (std::size_t size : c.sizes) {
      pieces.emplace_back(size);
      for (auto& b : pieces.back()) b = static_cast<std::uint8_t>(whole.size() * 7 + 3);
      whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
    }
    std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
    boost::asio::io_context io;
    Result<void> r = Error("not run");
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { r = co_await write_all_gather(s, spans); },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(s.writes, c.writes);
    EXPECT_TRUE(s.bytes == whole);
  }
}

}  // namespace
}  // namespace zelk::net
