/*
 * Runs request and response exchanges between two coroutines on the ends of a socket pair, with a
 * small message type made for the purpose. One side writes or requests while the other reads or
 * responds, and the results are checked after both have run. The tests cover the size limits,
 * trailing bytes, empty input and a missing answer, where a message that ends too early shows up
 * as unexpected_eof.
 */
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include "support/socket_pair.h"

namespace zelk::protocol {
namespace exchange_test {

struct Blob {
  std::string data;
};
ZELK_CODEC(Blob);
using codec::field;
ZELK_DEFINE_STRUCT(Blob, "Blob", field("data", &Blob::data));

// A Blob whose CBOR encoding is exactly `size` bytes (sizes of 65,547 and more).
Blob blob_of_encoded_size(std::size_t size) {
  // The 11 bytes are the map head (1), the key data with its head (5) and a text head with a
  // four-byte length (5). That head is used from 65,536 characters on, hence the lower bound:
  // 65,547 - 11 = 65,536. A smaller size would get a shorter head and miss the target.
  return Blob{std::string(size - 11, 'x')};
}

using test::SocketPair;
using Awaitable = boost::asio::awaitable<void>;

TEST(Exchange, RequestAndResponseTravelOnOneSubstream) {
  SocketPair pair;
  // Starts as an error, so a coroutine that never stores a result fails the test.
  Result<Blob> answer = Error("not run");
  // The closures are named locals because a coroutine reaches its captures through the closure
  // object, which must outlive the run.
  auto requester = [&]() -> Awaitable {
    const Blob ping{"ping"};
    answer = co_await request<Blob>(*pair.a, kAgentProtocol, ping);
  };
  auto responder = [&]() -> Awaitable {
    auto req = co_await read_message<Blob>(*pair.b, kAgentProtocol.request_limit);
    // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(req);
    const Blob pong{req->data + "/pong"};
    auto sent = co_await respond(*pair.b, pong);
    EXPECT_TRUE(sent);
  };
  pair.run(requester(), responder());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->data, "ping/pong");
}

TEST(Exchange, MessagesAreReadWholeUpToTheLimitAndNoFurther) {
  struct Case {
    std::uint64_t limit;
    std::size_t encoded;
    bool decodes;
  };
  // One byte over the limit is never read, so the item looks cut off and fails as unexpected_eof,
  // not with an error about size.
  for (Case c :
       {Case{kRequestLimit, kRequestLimit, true}, Case{kRequestLimit, kRequestLimit + 1, false},
        Case{kResponseLimit, kResponseLimit, true},
        Case{kResponseLimit, kResponseLimit + 1, false}}) {
    SocketPair pair;
    Result<Blob> got = Error("not run");
    auto writer = [&]() -> Awaitable {
      const Blob blob = blob_of_encoded_size(c.encoded);
      auto sent = co_await write_message(*pair.a, blob);
      EXPECT_TRUE(sent);
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> Awaitable { got = co_await read_message<Blob>(*pair.b, c.limit); };
    pair.run(writer(), reader());
    EXPECT_EQ(got.has_value(), c.decodes) << c.encoded;
    if (!c.decodes) {
      EXPECT_EQ(got.error().code(), Errc::unexpected_eof);
    }
  }
}

TEST(Exchange, BytesAfterTheItemAreIgnoredAndEmptyInputFails) {
  for (bool garbage : {true, false}) {
    SocketPair pair;
    Result<Blob> got = Error("not run");
    auto writer = [&]() -> Awaitable {
      // The three extra bytes are sent with write_all after a complete item. Without garbage
      // nothing is written, and the reader meets the end at once.
      if (garbage) {
        Bytes bytes = codec::to_cbor(Blob{"x"});
        bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
        co_await net::write_all(*pair.a, bytes);
      }
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> Awaitable { got = co_await read_message<Blob>(*pair.b, kRequestLimit); };
    pair.run(writer(), reader());
    if (garbage) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, "x");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Errc::unexpected_eof);
    }
  }
}

TEST(Exchange, AResponderThatAnswersNothingFailsTheRequest) {
  SocketPair pair;
  Result<Blob> answer = Error("not run");
  auto requester = [&]() -> Awaitable {
    const Blob q{"q"};
    answer = co_await request<Blob>(*pair.a, kFileProtocol, q);
  };
  auto responder = [&]() -> Awaitable {
    auto req = co_await read_message<Blob>(*pair.b, kFileProtocol.request_limit);
    EXPECT_TRUE(req);
    co_await pair.b->shutdown_write();  // the response slot was dropped
  };
  pair.run(requester(), responder());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), Errc::unexpected_eof);
}

TEST(Exchange, ProtocolNamesAndLimits) {
  EXPECT_EQ(kAgentProtocol.name, "/agent/1.0.0");
  EXPECT_EQ(kFileProtocol.name, "/zelk/file/1.0.0");
  EXPECT_EQ(kPexProtocol.name, "/zelk/pex/1.0.0");
  EXPECT_EQ(kCapListProtocol.name, "/zelk/cap-list/1.0.0");
  for (const auto& p : {kAgentProtocol, kFileProtocol, kPexProtocol, kCapListProtocol}) {
    // 1u << 20 is 1,048,576 bytes for a request; a response may be ten times as large.
    EXPECT_EQ(p.request_limit, 1u << 20);
    EXPECT_EQ(p.response_limit, 10u << 20);
  }
}

}  // namespace exchange_test
}  // namespace zelk::protocol
