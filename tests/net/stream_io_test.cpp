#include "net/stream_io.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelk::net
