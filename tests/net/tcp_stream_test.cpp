#include "net/tcp_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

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

}  // namespace
}  // namespace zelk::net
