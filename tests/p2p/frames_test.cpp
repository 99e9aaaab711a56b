// Length-prefixed frames read through a buffer, over a real TCP connection.
#include <gtest/gtest.h>

#include "net/stream_io.h"
#include "p2p/detail/frames.h"
#include "p2p/varint.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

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
