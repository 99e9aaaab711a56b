#include "net/tcp_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream_io.h"
#include "support/socket_pair.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::SocketPair;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A read that loses a race is cancelled on the socket itself: it takes none of the bytes that
// come later, which the next read gets whole; then the end of the stream reads as 0 bytes and
// no error. (A read that kept waiting would swallow the bytes and leave the next read the end.)
TEST(TcpStream, AReadThatLosesARaceLeavesLaterBytesToTheNextRead) {
  SocketPair pair;
  std::array<std::uint8_t, 4> buf{};
  std::size_t race_winner = 99;
  IoResult after_race{asio::error::fault, 99};
  IoResult at_end{asio::error::fault, 99};
  // The writer sends once the race is over: the reader cancels its wait.
  asio::steady_timer race_over(pair.io, 20s);
  auto reader = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer soon(pair.io, 10ms);
    auto reading = pair.b->read_some(buf);
    auto waiting = soon.async_wait(kTuple);
    auto raced = co_await (std::move(reading) || std::move(waiting));
    race_winner = raced.index();
    race_over.cancel();
    after_race = co_await pair.b->read_some(buf);
    std::array<std::uint8_t, 4> more{};
    at_end = co_await pair.b->read_some(more);
  };
  auto writer = [&]() -> asio::awaitable<void> {
    co_await race_over.async_wait(kTuple);
    const std::string ping = "ping";
    auto w = co_await write_all(
        *pair.a, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
    EXPECT_TRUE(w);
    co_await pair.a->shutdown_write();
  };
  pair.run(reader(), writer());
  EXPECT_EQ(race_winner, 1u);
  EXPECT_FALSE(after_race.ec) << after_race.ec.message();
  ASSERT_EQ(after_race.bytes, 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");
  EXPECT_FALSE(at_end.ec) << at_end.ec.message();
  EXPECT_EQ(at_end.bytes, 0u);
}

// Writes go out at once while the connection has room, and wait for room once it has none:
// a body far larger than the connection's buffers, written whole (one buffer, or many through
// gather writes) while the reader is not reading yet, arrives whole and in order once the
// reader reads; the writer's last write had to wait for room (it ended after the reader
// began). A write that went on without waiting after a refusal would lose or repeat bytes.
TEST(TcpStream, WritesThatFindTheConnectionFullWaitForRoomAndKeepEveryByteInOrder) {
  constexpr std::size_t kBody = 4u << 20;
  for (const bool gather : {false, true}) {
    SocketPair pair;
    // Small kernel buffers on both ends, so that the body cannot fit in them whatever the
    // system's defaults.
    pair.a->socket().set_option(asio::socket_base::send_buffer_size(64 << 10));
    pair.b->socket().set_option(asio::socket_base::receive_buffer_size(64 << 10));
    std::vector<std::uint8_t> body(kBody);
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    Result<void> written = Error("not run");
    bool reading_began = false;
    bool writer_waited = false;
    std::vector<std::uint8_t> got;
    auto writer = [&]() -> asio::awaitable<void> {
      if (gather) {
        // Pieces of uneven sizes, more of them than one gather write takes.
        std::vector<std::span<const std::uint8_t>> pieces;
        for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 % 70001 + 1)
          pieces.push_back(
              std::span<const std::uint8_t>(body).subspan(at, std::min(n, body.size() - at)));
        written = co_await write_all_gather(*pair.a, pieces);
      } else {
        written = co_await write_all(*pair.a, body);
      }
      writer_waited = reading_began;
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      asio::steady_timer later(pair.io, 100ms);
      co_await later.async_wait(kTuple);
      reading_began = true;
      std::vector<std::uint8_t> buf(1 << 16);
      for (;;) {
        IoResult r = co_await pair.b->read_some(buf);
        if (r.ec || r.bytes == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      }
    };
    pair.run(writer(), reader());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(writer_waited) << "gather " << gather;
    ASSERT_EQ(got.size(), body.size()) << "gather " << gather;
    EXPECT_TRUE(got == body) << "gather " << gather;
  }
}

// What a write gives without waiting is what Asio would give: an empty write is 0 bytes and
// no error; a write to a connection the peer reset, or to a stream reset here, fails with the
// system's error, which compares equal to Asio's names for it.
TEST(TcpStream, WritesThatFailAtOnceGiveAsiosErrors) {
  const std::array<std::uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  {
    SocketPair pair;
    IoResult empty{asio::error::fault, 99}, gathered{asio::error::fault, 99};
    auto writer = [&]() -> asio::awaitable<void> {
      empty = co_await pair.a->write_some(std::span<const std::uint8_t>());
      std::array<std::span<const std::uint8_t>, 2> none{};
      gathered = co_await pair.a->write_some_gather(none);
    };
    auto idle = []() -> asio::awaitable<void> { co_return; };
    pair.run(writer(), idle());
    EXPECT_FALSE(empty.ec) << empty.ec.message();
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_FALSE(gathered.ec) << gathered.ec.message();
    EXPECT_EQ(gathered.bytes, 0u);
  }
  {
    SocketPair pair;
    pair.b->reset();  // the peer resets the connection
    IoResult r{};
    auto writer = [&]() -> asio::awaitable<void> {
      asio::steady_timer settle(pair.io, 20ms);
      co_await settle.async_wait(kTuple);
      // The first write may still be taken before the reset is seen; the next ones fail.
      for (int i = 0; i < 8 && !r.ec; ++i) r = co_await pair.a->write_some(ping);
    };
    auto idle = []() -> asio::awaitable<void> { co_return; };
    pair.run(writer(), idle());
    EXPECT_TRUE(r.ec == asio::error::connection_reset || r.ec == asio::error::broken_pipe)
        << r.ec.message();
  }
  {
    SocketPair pair;
    pair.a->reset();  // this end is reset: its socket is closed
    IoResult one{}, many{};
    auto writer = [&]() -> asio::awaitable<void> {
      one = co_await pair.a->write_some(ping);
      std::array<std::span<const std::uint8_t>, 2> two{std::span<const std::uint8_t>(ping),
                                                       std::span<const std::uint8_t>(ping)};
      many = co_await pair.a->write_some_gather(two);
    };
    auto idle = []() -> asio::awaitable<void> { co_return; };
    pair.run(writer(), idle());
    EXPECT_EQ(one.ec, asio::error::bad_descriptor) << one.ec.message();
    EXPECT_EQ(many.ec, asio::error::bad_descriptor) << many.ec.message();
  }
}

// A write does nothing until it is awaited, as every operation of a stream: one made and
// dropped unawaited sends nothing. (A send made when the write is made would put bytes on the
// wire that its caller gave up on, or send them from a thread other than the stream's.)
TEST(TcpStream, AWriteSendsNothingUntilItIsAwaited) {
  SocketPair pair;
  const std::array<std::uint8_t, 4> dropped{'l', 'o', 's', 't'};
  const std::array<std::uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  std::string got;
  auto writer = [&]() -> asio::awaitable<void> {
    {
      auto single = pair.a->write_some(dropped);
      const std::array<std::span<const std::uint8_t>, 1> one{
          std::span<const std::uint8_t>(dropped)};
      auto gathered = pair.a->write_some_gather(one);
    }
    auto w = co_await write_all(*pair.a, std::span<const std::uint8_t>(ping));
    EXPECT_TRUE(w);
    co_await pair.a->shutdown_write();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16> buf{};
    for (;;) {
      IoResult r = co_await pair.b->read_some(buf);
      if (r.ec || r.bytes == 0) break;
      got.append(buf.begin(), buf.begin() + r.bytes);
    }
  };
  pair.run(writer(), reader());
  EXPECT_EQ(got, "ping");
}

}  // namespace
}  // namespace zelk::net
