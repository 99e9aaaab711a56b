#include "p2p/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "net/stream_io.h"
#include "net/tcp_stream.h"
#include "p2p/detail/async.h"
#include "p2p/detail/waiter.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            Bytes payload = {}) {
  auto h = encode_header({type, flags, id, length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(YamuxFrame, HeadersRoundTripAndBadOnesAreRefused) {
  FrameHeader h{FrameType::window_update, kSyn | kFin, 0x01020304, 0xa0b0c0d0};
  auto b = encode_header(h);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0, 1, 0, 5, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}));
  auto back = decode_header(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  struct Bad {
    std::size_t at;
    std::uint8_t value;
    const char* what;
  };
  for (Bad bad : {Bad{0, 1, "version"}, Bad{1, 4, "frame type"}, Bad{2, 0x01, "flags"},
                  Bad{3, 0x10, "flags"}}) {
    auto m = b;
    m[bad.at] = bad.value;
    auto r = decode_header(m);
    ASSERT_FALSE(r) << bad.what;
    EXPECT_EQ(r.error().code(), Errc::invalid_data);
  }
}

// Reads frames from the raw side until EOF; returns their headers.
asio::awaitable<std::vector<FrameHeader>> read_frames(net::ByteStream& s) {
  std::vector<FrameHeader> out;
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> hb{};
    auto r = co_await detail::read_exact(s, hb);
    if (!r) co_return out;
    auto h = decode_header(hb);
    if (!h) co_return out;
    out.push_back(*h);
    if (h->type == FrameType::data && h->length > 0) {
      Bytes skip(h->length);
      auto rr = co_await detail::read_exact(s, skip);
      if (!rr) co_return out;
    }
  }
}

TEST(YamuxSession, StreamsCarryDataBothWaysWithHalfCloseAndFlowControl) {
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  Config small;
  small.write_buffer = 32 * 1024;  // writers must wait for the writer often
  auto client = Session::start(ex, std::move(pair.a), Mode::client, small);
  auto server = Session::start(ex, std::move(pair.b), Mode::server);
  test::run_until_done(pair.io, [&]() -> asio::awaitable<void> {
    // 4 MiB one way, 16 times the initial window: flow control must keep it moving.
    Bytes big(4 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    auto s = co_await client->open_stream();
    CO_ASSERT_OK(s);
    EXPECT_EQ((*s)->id() % 2, 1u);
    auto serve = [&]() -> asio::awaitable<void> {
      auto in = co_await server->accept_stream();
      if (!in) co_return;
      EXPECT_EQ((*in)->id(), (*s)->id());
      auto data = co_await net::read_to_end(**in, 8 << 20);
      EXPECT_TRUE(data && *data == big);
      Bytes reply{'o', 'k'};
      co_await net::write_all(**in, reply);
      co_await (*in)->shutdown_write();
    };
    asio::co_spawn(ex, serve(), asio::detached);
    auto w = co_await net::write_all(**s, big);
    CO_ASSERT_OK(w);
    co_await (*s)->shutdown_write();
    // Writing after our FIN is refused; reading still works.
    Bytes more{1};
    auto after = co_await (*s)->write_some(more);
    EXPECT_TRUE(after.ec);
    auto reply = co_await net::read_to_end(**s, 100);
    CO_ASSERT_OK(reply);
    EXPECT_EQ(*reply, (Bytes{'o', 'k'}));

    // Many streams at once, each echoing its own id.
    constexpr int kStreams = 50;
    int echoed = 0;
    auto echo_server = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto in = co_await server->accept_stream();
        if (!in) co_return;
        auto one = [](std::unique_ptr<Stream> st) -> asio::awaitable<void> {
          auto d = co_await net::read_to_end(*st, 1000);
          if (d) co_await net::write_all(*st, *d);
          co_await st->shutdown_write();
        };
        asio::co_spawn(ex, one(std::move(*in)), asio::detached);
      }
    };
    asio::co_spawn(ex, echo_server(), asio::detached);
    auto client_one = [&](int i) -> asio::awaitable<void> {
      auto st = co_await client->open_stream();
      if (!st) co_return;
      Bytes msg(static_cast<std::size_t>(i) + 1, static_cast<std::uint8_t>(i));
      co_await net::write_all(**st, msg);
      co_await (*st)->shutdown_write();
      auto d = co_await net::read_to_end(**st, 1000);
      if (d && *d == msg) ++echoed;
    };
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, client_one(i), asio::detached);
    std::function<bool()> all_echoed = [&] { return echoed >= kStreams; };
    co_await test::eventually(all_echoed, 20s);
    EXPECT_EQ(echoed, kStreams);
    EXPECT_EQ(client->stream_count(), 0u) << "closed streams must be forgotten";

    auto rtt = co_await client->ping();
    EXPECT_TRUE(rtt);
    co_await client->close();
    co_await server->wait_closed();
    EXPECT_TRUE(server->is_closed());
    EXPECT_TRUE(server->close_reason().message().empty()) << server->close_reason().message();
  }());
}

TEST(YamuxSession, ResetAndDroppedStreamsReachThePeer) {
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto client = Session::start(ex, std::move(pair.a), Mode::client);
  auto server = Session::start(ex, std::move(pair.b), Mode::server);
  test::run_until_done(pair.io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->open_stream();
    CO_ASSERT_OK(s);
    Bytes hi{'h', 'i'};
    co_await net::write_all(**s, hi);
    auto in = co_await server->accept_stream();
    CO_ASSERT_OK(in);
    s->reset();  // dropping an open stream resets it
    Bytes buf(10);
    auto r1 = co_await (*in)->read_some(buf);  // data sent before the reset still arrives
    EXPECT_EQ(r1.bytes, 2u);
    auto r2 = co_await (*in)->read_some(buf);
    EXPECT_EQ(r2.ec, asio::error::connection_reset);
    auto w = co_await (*in)->write_some(hi);
    EXPECT_EQ(w.ec, asio::error::connection_reset);
    client->abort();
    co_await server->wait_closed();
  }());
}

// A raw peer that sends `bytes` to a server session must make it close with an error
// (sending go-away) instead of crashing or hanging.
void expect_protocol_error(const Bytes& bytes, const char* what) {
  SCOPED_TRACE(what);
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto server = Session::start(ex, std::move(pair.a), Mode::server);
  auto& raw = *pair.b;
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        co_await net::write_all(raw, bytes);
        auto frames = co_await read_frames(raw);
        co_await server->wait_closed();
        EXPECT_FALSE(server->close_reason().message().empty());
        bool go_away = false;
        for (const auto& f : frames)
          if (f.type == FrameType::go_away &&
              f.length == static_cast<std::uint32_t>(GoAwayCode::protocol_error))
            go_away = true;
        EXPECT_TRUE(go_away) << server->close_reason().message();
      }(),
      5s);
}

TEST(YamuxSession, MalformedFramesCloseTheConnection) {
  Bytes syn = frame(FrameType::window_update, kSyn, 1, 0);
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes bad_version = syn;
  bad_version[0] = 1;
  Bytes bad_flags = syn;
  bad_flags[2] = 0x80;
  expect_protocol_error(bad_version, "bad version");
  expect_protocol_error(bad_flags, "unknown flag bits");
  expect_protocol_error(frame(FrameType(7), 0, 0, 0), "unknown type");
  expect_protocol_error(frame(FrameType::data, 0, 5, 1, {9}), "data for a stream never opened");
  expect_protocol_error(frame(FrameType::window_update, kSyn, 2, 0),
                        "SYN with the server's own parity");
  expect_protocol_error(concat(syn, syn), "SYN for a stream id in use");
  expect_protocol_error(frame(FrameType::data, 0, 0, 0), "data on stream 0");
  expect_protocol_error(
      concat(syn, frame(FrameType::data, 0, 1, kDefaultWindow + 1, Bytes(kDefaultWindow + 1))),
      "data beyond the receive window");
  expect_protocol_error(concat(syn, frame(FrameType::window_update, 0, 1, 0xffffffff)),
                        "send window overflow");
  expect_protocol_error(concat(syn, concat(frame(FrameType::data, kFin, 1, 1, {1}),
                                           frame(FrameType::data, 0, 1, 1, {2}))),
                        "data after FIN");
}

TEST(YamuxSession, AConnectionCutInsideAFrameEndsWithAnError) {
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto server = Session::start(ex, std::move(pair.a), Mode::server);
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        Bytes partial = frame(FrameType::data, kSyn, 1, 100, Bytes(40));
        co_await net::write_all(*pair.b, partial);
        co_await pair.b->shutdown_write();
        co_await server->wait_closed();
        EXPECT_EQ(server->close_reason().code(), Errc::unexpected_eof)
            << server->close_reason().message();
      }(),
      5s);
}

// A write waiting for window, and any write after it, fails as soon as the session or the
// stream ends, whichever side ends it: none waits for a deadline. The peer is a raw socket
// that takes every frame but never grants window nor closes unless told to, and the close
// timeout is far longer than the test's own limit.
TEST(YamuxSession, WritesFailAtOnceWhenTheStreamOrSessionEnds) {
  struct Ending {
    const char* what;
    // Ends the stream or the session; `raw` is the peer's end of the connection.
    std::function<asio::awaitable<void>(Session&, net::ByteStream& raw)> end;
  };
  auto send = [](net::ByteStream& raw, Bytes bytes) -> asio::awaitable<void> {
    co_await net::write_all(raw, bytes);
  };
  const std::vector<Ending> endings{
      {"local abort",
       [](Session& s, net::ByteStream&) -> asio::awaitable<void> {
         s.abort();
         co_return;
       }},
      {"local graceful close",
       [](Session& s, net::ByteStream&) -> asio::awaitable<void> {
         // close() itself waits for the peer, which never closes: it must not hold writers.
         asio::co_spawn(co_await asio::this_coro::executor, s.close(), asio::detached);
         co_return;
       }},
      {"peer resets the stream",
       [send](Session&, net::ByteStream& raw) -> asio::awaitable<void> {
         co_await send(raw, frame(FrameType::window_update, kRst, 1, 0));
       }},
      {"peer goes away and half-closes",
       [send](Session&, net::ByteStream& raw) -> asio::awaitable<void> {
         co_await send(raw, frame(FrameType::go_away, 0, 0, 0));
         co_await raw.shutdown_write();
       }},
      {"peer connection lost",
       [](Session&, net::ByteStream& raw) -> asio::awaitable<void> {
         raw.reset();
         co_return;
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    Config cfg;
    cfg.close_timeout = 60s;
    auto client = Session::start(ex, std::move(pair.a), Mode::client, cfg);
    auto& raw = *pair.b;
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          asio::co_spawn(ex, read_frames(raw), asio::detached);  // drains, never answers
          auto s = co_await client->open_stream();
          CO_ASSERT_OK(s);
          Bytes window(kDefaultWindow, 7);
          auto filled = co_await net::write_all(**s, window);
          CO_ASSERT_OK(filled);
          std::optional<net::IoResult> blocked;
          auto blocked_write = [&]() -> asio::awaitable<void> {
            Bytes one{1};
            blocked = co_await (*s)->write_some(one);
          };
          asio::co_spawn(ex, blocked_write(), asio::detached);
          co_await test::pause(50ms);
          CO_ASSERT_FALSE(blocked.has_value());  // no window left: it waits
          const Bytes other{3};
          EXPECT_FALSE((*s)->write_now(other).has_value());  // and is not taken at once

          co_await ending.end(*client, raw);
          std::function<bool()> write_done = [&] { return blocked.has_value(); };
          co_await test::eventually(write_done, 5s);
          CO_ASSERT_TRUE(blocked.has_value());
          EXPECT_TRUE(blocked->ec);
          EXPECT_EQ(blocked->bytes, 0u);
          Bytes more{2};
          auto after = co_await (*s)->write_some(more);
          EXPECT_TRUE(after.ec);
          EXPECT_EQ(after.bytes, 0u);
          std::optional<net::IoResult> at_once = (*s)->write_now(more);
          CO_ASSERT_TRUE(at_once.has_value());
          EXPECT_EQ(at_once->ec, after.ec);
          EXPECT_EQ(at_once->bytes, 0u);
          client->abort();
        }(),
        10s);
  }
}

// Closing the writing side at once (shutdown_write_now) puts the same frames on the wire as
// the awaited close, answers as it does, and a second close or a close after a reset sends
// nothing more.
TEST(YamuxSession, AWriteSideClosedAtOnceLeavesAsAnAwaitedCloseDoes) {
  std::vector<std::vector<FrameHeader>> seen;
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "awaited");
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    auto client = Session::start(ex, std::move(pair.a), Mode::client);
    auto& raw = *pair.b;
    std::vector<FrameHeader> frames;
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          auto reading = [&]() -> asio::awaitable<void> { frames = co_await read_frames(raw); };
          asio::co_spawn(ex, reading(), asio::detached);
          auto close = [&](net::ByteStream& s) -> asio::awaitable<boost::system::error_code> {
            if (!at_once) co_return co_await s.shutdown_write();
            std::optional<boost::system::error_code> now = s.shutdown_write_now();
            EXPECT_TRUE(now.has_value());  // a yamux stream never waits to close
            co_return now.value_or(asio::error::operation_not_supported);
          };
          auto s = co_await client->open_stream();
          CO_ASSERT_OK(s);
          const Bytes hi{'h', 'i'};
          auto wrote = co_await net::write_all(**s, hi);
          CO_ASSERT_OK(wrote);
          auto first = close(**s);
          EXPECT_FALSE(co_await std::move(first));
          auto again = close(**s);
          EXPECT_FALSE(co_await std::move(again));  // closed already: fine, nothing sent
          auto other = co_await client->open_stream();
          CO_ASSERT_OK(other);
          (*other)->reset();
          auto after_reset = close(**other);
          EXPECT_EQ(co_await std::move(after_reset), asio::error::connection_reset);
          co_await test::pause(50ms);  // the session's writer sends what was queued
          client->abort();
          std::function<bool()> drained = [&] { return !frames.empty(); };
          co_await test::eventually(drained, 5s);
        }(),
        10s);
    std::size_t fins = 0;
    for (const auto& f : frames)
      if (f.stream_id == 1 && (f.flags & kFin)) ++fins;
    EXPECT_EQ(fins, 1u);
    seen.push_back(std::move(frames));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(YamuxSession, APeerOpeningStreamsWithoutLimitGetsThemReset) {
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  Config cfg;
  cfg.max_streams = 64;
  cfg.max_ack_backlog = 32;
  auto server = Session::start(ex, std::move(pair.a), Mode::server, cfg);
  auto& raw = *pair.b;
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        // Nobody accepts at first: past the backlog of 32 every new stream is reset.
        Bytes flood;
        for (std::uint32_t id = 1; id <= 2 * 200; id += 2) {
          auto f = frame(FrameType::window_update, kSyn, id, 0);
          flood.insert(flood.end(), f.begin(), f.end());
        }
        co_await net::write_all(raw, flood);
        // Accept what was queued; the session still works.
        int accepted = 0;
        std::vector<std::unique_ptr<Stream>> keep;
        for (int i = 0; i < 32; ++i) {
          auto s = co_await server->accept_stream();
          if (!s) break;
          ++accepted;
          keep.push_back(std::move(*s));
        }
        EXPECT_EQ(accepted, 32);
        EXPECT_LE(server->stream_count(), 64u);
        co_await raw.shutdown_write();
        auto frames = co_await read_frames(raw);
        int resets = 0, acks = 0;
        for (const auto& f : frames) {
          if (f.flags & kRst) ++resets;
          if (f.flags & kAck) ++acks;
        }
        EXPECT_EQ(resets, 200 - 32);
        EXPECT_EQ(acks, 32);
        EXPECT_FALSE(server->is_closed() && !server->close_reason().message().empty());
      }(),
      10s);
}

// Reads once (expecting five bytes) and resets the stream right away.
asio::awaitable<void> read_then_reset(Stream& stream, bool& done) {
  Bytes buf(64);
  auto r = co_await stream.read_some(buf);
  EXPECT_EQ(r.bytes, 5u);
  stream.reset();
  done = true;
}

// A stream's reader is resumed as soon as its data is in, before the rest of the connection's
// bytes are read. What it does then must not upset the session: a read given up by a
// timeout leaves the stream readable, and a reader that resets its stream while the peer's
// next frame for it is only half in makes that frame dropped, not a protocol error.
TEST(YamuxSession, ReadersResumedAtOnceMayGiveUpOrResetWithoutHarmingTheSession) {
  using namespace asio::experimental::awaitable_operators;
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto server = Session::start(ex, std::move(pair.a), Mode::server);
  auto& raw = *pair.b;
  const Bytes open1 = frame(FrameType::window_update, kSyn, 1, 0);
  const Bytes open3 = frame(FrameType::window_update, kSyn, 3, 0);
  const Bytes one = frame(FrameType::data, 0, 1, 3, Bytes{'o', 'n', 'e'});
  const Bytes two = frame(FrameType::data, 0, 1, 3, Bytes{'t', 'w', 'o'});
  const Bytes first = frame(FrameType::data, 0, 3, 5, Bytes{'f', 'i', 'r', 's', 't'});
  const Bytes second = frame(FrameType::data, 0, 3, 100, Bytes(100, 'x'));
  Bytes head = first;  // the first frame and the head of the second
  head.insert(head.end(), second.begin(), second.begin() + kHeaderSize + 10);
  const Bytes rest(second.begin() + kHeaderSize + 10, second.end());
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        co_await net::write_all(raw, open1);
        co_await net::write_all(raw, open3);
        auto a = co_await server->accept_stream();
        CO_ASSERT_OK(a);
        auto b = co_await server->accept_stream();
        CO_ASSERT_OK(b);
        Bytes buf(64);

        // A read that times out, then the data that comes later.
        asio::steady_timer timer(ex, 20ms);
        auto read = (*a)->read_some(buf);
        auto timeout = timer.async_wait(detail::kAsTuple);
        auto gave_up = co_await (std::move(read) || std::move(timeout));
        EXPECT_EQ(gave_up.index(), 1u);
        co_await net::write_all(raw, one);
        auto later = co_await (*a)->read_some(buf);
        EXPECT_EQ(later.bytes, 3u);

        // Stream 3: a whole frame, then only the head of the next one; its reader resets
        // the stream as soon as it has the first.
        bool reset_done = false;
        asio::co_spawn(ex, read_then_reset(**b, reset_done), asio::detached);
        co_await net::write_all(raw, head);
        for (int i = 0; i < 200 && !reset_done; ++i) {
          asio::steady_timer tick(ex, 1ms);
          co_await tick.async_wait(detail::kAsTuple);
        }
        EXPECT_TRUE(reset_done);
        co_await net::write_all(raw, rest);

        // The session still carries stream 1.
        co_await net::write_all(raw, two);
        auto more = co_await (*a)->read_some(buf);
        EXPECT_EQ(more.bytes, 3u);
        EXPECT_FALSE(server->is_closed()) << server->close_reason().message();
        server->abort();
      }(),
      5s);
}

// The streams the peer opens are handed to the acceptor within the frame reader's turn, in
// the order they came, once the frames read so far are handled (a stream the peer reset in
// the meantime is skipped). What the acceptor then does at once must not upset the session:
// resetting a stream whose next frame is only half in drops that frame, and aborting the
// session with more frames buffered ends the reader cleanly. The same holds for an acceptor
// that takes in two steps (accept_now, then stream_opened when none is at hand).
TEST(YamuxSession, AnAcceptorResumedAtOnceTakesStreamsInOrderAndMayResetOrAbort) {
  struct Case {
    const char* what;
    bool abort_at_first;  // the acceptor aborts the session as it takes the first stream
    bool two_steps;
  };
  const std::vector<Case> cases{{"accepting on", false, false},
                                {"aborting", true, false},
                                {"accepting on in two steps", false, true},
                                {"aborting in two steps", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    auto server = Session::start(ex, std::move(pair.a), Mode::server);
    auto& raw = *pair.b;
    // One write: streams 1, 3 and 5 opened, each with data, and 3 reset at once.
    Bytes burst;
    for (const Bytes& f :
         {frame(FrameType::window_update, kSyn, 1, 0), frame(FrameType::data, 0, 1, 1, Bytes{'a'}),
          frame(FrameType::window_update, kSyn, 3, 0), frame(FrameType::data, 0, 3, 1, Bytes{'b'}),
          frame(FrameType::window_update, kRst, 3, 0), frame(FrameType::window_update, kSyn, 5, 0),
          frame(FrameType::data, 0, 5, 1, Bytes{'c'})})
      burst.insert(burst.end(), f.begin(), f.end());
    // Then stream 7 with only the head of a data frame, which its acceptor resets at once.
    const Bytes long_frame = frame(FrameType::data, 0, 7, 100, Bytes(100, 'x'));
    Bytes open7 = frame(FrameType::window_update, kSyn, 7, 0);
    open7.insert(open7.end(), long_frame.begin(), long_frame.begin() + kHeaderSize + 10);
    const Bytes rest7(long_frame.begin() + kHeaderSize + 10, long_frame.end());

    struct Taken {
      std::uint32_t id;
      std::string data;  // what was already readable when the stream was handed over
    };
    std::vector<Taken> taken;
    std::vector<std::unique_ptr<Stream>> kept;
    bool acceptor_done = false;
    auto acceptor = [&]() -> asio::awaitable<void> {
      for (;;) {
        Result<std::unique_ptr<Stream>> s = Error("not taken");
        if (c.two_steps) {
          std::optional<Result<std::unique_ptr<Stream>>> at_hand = server->accept_now();
          if (!at_hand) {
            auto opened = server->stream_opened();
            const bool woken = co_await std::move(opened);
            if (!woken) break;
            continue;
          }
          s = std::move(*at_hand);
        } else {
          s = co_await server->accept_stream();
        }
        if (!s) break;
        std::array<std::uint8_t, 8> buf{};
        std::optional<net::IoResult> now = (*s)->read_now(buf);
        taken.push_back(
            {(*s)->id(), now ? std::string(buf.begin(), buf.begin() + now->bytes) : std::string()});
        if (c.abort_at_first) server->abort();
        if ((*s)->id() == 7) {
          (*s)->reset();
        } else {
          kept.push_back(std::move(*s));
        }
      }
      acceptor_done = true;
    };
    asio::co_spawn(ex, acceptor(), asio::detached);
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          co_await net::write_all(raw, burst);
          std::function<bool()> handed = [&] { return taken.size() >= 2 || acceptor_done; };
          co_await test::eventually(handed, 5s);
          if (c.abort_at_first) {
            // Stream 5 was queued when the session ended: the acceptor still takes it, then
            // fails; the reader stopped without touching the rest.
            std::function<bool()> ended = [&] { return acceptor_done; };
            co_await test::eventually(ended, 5s);
            EXPECT_TRUE(server->is_closed());
            EXPECT_EQ(server->close_reason().message(), "yamux: connection aborted");
            CO_ASSERT_EQ(taken.size(), 2u);
            EXPECT_EQ(taken[0].id, 1u);
            EXPECT_EQ(taken[1].id, 5u);
            co_return;
          }
          CO_ASSERT_EQ(taken.size(), 2u);
          EXPECT_EQ(taken[0].id, 1u);
          EXPECT_EQ(taken[0].data, "a");
          EXPECT_EQ(taken[1].id, 5u);
          EXPECT_EQ(taken[1].data, "c");

          co_await net::write_all(raw, open7);
          std::function<bool()> took7 = [&] { return taken.size() >= 3; };
          co_await test::eventually(took7, 5s);
          CO_ASSERT_EQ(taken.size(), 3u);
          EXPECT_EQ(taken[2].id, 7u);
          co_await net::write_all(raw, rest7);
          // The session still carries stream 1.
          const Bytes more = frame(FrameType::data, 0, 1, 3, Bytes{'o', 'n', 'e'});
          co_await net::write_all(raw, more);
          Bytes buf(64);
          auto r = co_await kept[0]->read_some(buf);
          EXPECT_EQ(r.bytes, 3u);
          EXPECT_FALSE(server->is_closed()) << server->close_reason().message();
          server->abort();
        }(),
        5s);
  }
}

// Reads and writes finish at once (read_now, write_now) only with what is at hand: bytes
// buffered, given in order with the frames behind them, the stream's end or its reset; a
// write with window and room, queued in order with write_some's. Anything else is left to
// read_some or write_some.
TEST(YamuxSession, ReadsAndWritesFinishAtOnceOnlyWithWhatIsAtHand) {
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto server = Session::start(ex, std::move(pair.a), Mode::server);
  auto& raw = *pair.b;
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes opens = concat({frame(FrameType::window_update, kSyn, 1, 0),
                              frame(FrameType::window_update, kSyn, 3, 0),
                              frame(FrameType::window_update, kSyn, 5, 0)});
  // Stream 1: two frames and its end; stream 3: data, then a reset; then stream 5's data,
  // which, once read, tells that everything before it is buffered.
  const Bytes in = concat({frame(FrameType::data, 0, 1, 3, Bytes{'a', 'b', 'c'}),
                           frame(FrameType::data, 0, 1, 4, Bytes{'d', 'e', 'f', 'g'}),
                           frame(FrameType::window_update, kFin, 1, 0),
                           frame(FrameType::data, 0, 3, 2, Bytes{'x', 'y'}),
                           frame(FrameType::window_update, kRst, 3, 0),
                           frame(FrameType::data, 0, 5, 1, Bytes{'z'})});
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        co_await net::write_all(raw, opens);
        auto a = co_await server->accept_stream();
        CO_ASSERT_OK(a);
        auto b = co_await server->accept_stream();
        CO_ASSERT_OK(b);
        auto c = co_await server->accept_stream();
        CO_ASSERT_OK(c);
        Bytes buf(64);
        EXPECT_FALSE((*a)->read_now(buf).has_value());  // nothing yet: the read must wait

        co_await net::write_all(raw, in);
        auto marker = co_await (*c)->read_some(buf);
        EXPECT_EQ(marker.bytes, 1u);
        struct Step {
          Stream* stream;
          std::size_t room;
          std::string bytes;
          boost::system::error_code ec;
        };
        const Step steps[] = {{a->get(), 2, "ab", {}},
                              {a->get(), 4, "cdef", {}},
                              {a->get(), 64, "g", {}},
                              {a->get(), 64, "", {}},  // its end, and again
                              {a->get(), 64, "", {}},
                              {b->get(), 64, "xy", {}},
                              {b->get(), 64, "", asio::error::connection_reset}};
        for (const Step& step : steps) {
          SCOPED_TRACE(step.bytes);
          std::optional<net::IoResult> r = step.stream->read_now(std::span(buf).first(step.room));
          CO_ASSERT_TRUE(r.has_value());
          EXPECT_EQ(r->ec, step.ec);
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes)),
                    step.bytes);
        }
        auto end = co_await (*a)->read_some(buf);
        EXPECT_FALSE(end.ec);
        EXPECT_EQ(end.bytes, 0u);

        // Writes: one at once, one through write_some, and a whole frame, which write_now
        // leaves to write_some. The peer gets the bytes in order.
        const Bytes hello{'h', 'e', 'l', 'l', 'o'};
        std::optional<net::IoResult> w1 = (*c)->write_now(hello);
        CO_ASSERT_TRUE(w1.has_value());
        EXPECT_FALSE(w1->ec);
        EXPECT_EQ(w1->bytes, hello.size());
        const Bytes world{' ', 'w', 'o', 'r', 'l', 'd'};
        auto w2 = co_await (*c)->write_some(world);
        EXPECT_EQ(w2.bytes, world.size());
        const Bytes whole(Config{}.split_send_size, 1);
        EXPECT_FALSE((*c)->write_now(whole).has_value());
        std::string got;
        while (got.size() < hello.size() + world.size()) {
          std::array<std::uint8_t, kHeaderSize> hb{};
          auto r = co_await detail::read_exact(raw, hb);
          CO_ASSERT_OK(r);
          auto h = decode_header(hb);
          CO_ASSERT_OK(h);
          if (h->type != FrameType::data || h->length == 0) continue;
          Bytes payload(h->length);
          auto rr = co_await detail::read_exact(raw, payload);
          CO_ASSERT_OK(rr);
          EXPECT_EQ(h->stream_id, 5u);
          got.append(payload.begin(), payload.end());
        }
        EXPECT_EQ(got, "hello world");

        // The close at once: its FIN reaches the peer, and a second close is no failure; a
        // stream reset by the peer cannot close any more.
        std::optional<boost::system::error_code> closed = (*c)->shutdown_write_now();
        CO_ASSERT_TRUE(closed.has_value());
        EXPECT_FALSE(*closed);
        for (bool fin = false; !fin;) {
          std::array<std::uint8_t, kHeaderSize> hb{};
          auto r = co_await detail::read_exact(raw, hb);
          CO_ASSERT_OK(r);
          auto h = decode_header(hb);
          CO_ASSERT_OK(h);
          if (h->type == FrameType::data && h->length > 0) {
            Bytes payload(h->length);
            CO_ASSERT_OK(co_await detail::read_exact(raw, payload));
          }
          fin = h->stream_id == 5 && (h->flags & kFin) != 0;
        }
        EXPECT_EQ((*c)->shutdown_write_now(), std::make_optional(boost::system::error_code{}));
        EXPECT_EQ((*b)->shutdown_write_now(),
                  std::make_optional<boost::system::error_code>(asio::error::connection_reset));
        std::optional<net::IoResult> after = (*c)->write_now(hello);
        CO_ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->ec, asio::error::shut_down);
        EXPECT_EQ(after->bytes, 0u);
        EXPECT_FALSE(server->is_closed()) << server->close_reason().message();
        server->abort();
      }(),
      5s);
}

// A reader whose buffer fills in the middle of a frame is resumed right there. What it does
// next decides where the rest of the frame goes: into its next reads, in order, or nowhere
// once it has reset its stream or closed its side and dropped it (the peer is told with a
// reset). In every case the session carries on and later streams work.
TEST(YamuxSession, AReaderWhoseBufferFillsInsideAFrameTakesTheRestOrDropsIt) {
  using namespace asio::experimental::awaitable_operators;
  enum class Then { read_on, reset, close_and_drop };
  for (Then then : {Then::read_on, Then::reset, Then::close_and_drop}) {
    SCOPED_TRACE(static_cast<int>(then));
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    auto server = Session::start(ex, std::move(pair.a), Mode::server);
    auto& raw = *pair.b;
    Bytes sent(120);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes open1 = frame(FrameType::window_update, kSyn, 1, 0);
    // Three frames of 40 bytes in one write, so that they arrive together.
    Bytes wire;
    for (std::size_t at = 0; at < sent.size(); at += 40) {
      Bytes f = frame(FrameType::data, 0, 1, 40, Bytes(sent.begin() + at, sent.begin() + at + 40));
      wire.insert(wire.end(), f.begin(), f.end());
    }
    Bytes later = frame(FrameType::window_update, kSyn, 3, 0);
    Bytes ok_frame = frame(FrameType::data, 0, 3, 2, Bytes{'o', 'k'});
    later.insert(later.end(), ok_frame.begin(), ok_frame.end());
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          bool done = false;
          Bytes got;
          std::unique_ptr<Stream> kept;  // a stream read to the end stays open
          co_await net::write_all(raw, open1);
          auto in = co_await server->accept_stream();
          CO_ASSERT_OK(in);
          // The reader waits before the frames come.
          auto reader = [&](std::unique_ptr<Stream> stream) -> asio::awaitable<void> {
            Bytes buf(16);
            auto first = co_await stream->read_some(buf);
            EXPECT_EQ(first.bytes, 16u);
            got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(first.bytes));
            if (then == Then::read_on) {
              while (got.size() < sent.size()) {
                auto r = co_await stream->read_some(buf);
                if (r.ec || r.bytes == 0) break;
                got.insert(got.end(), buf.begin(),
                           buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
              }
              kept = std::move(stream);
            } else if (then == Then::reset) {
              stream->reset();
            } else {
              co_await stream->shutdown_write();
              stream.reset();
            }
            done = true;
          };
          asio::co_spawn(ex, reader(std::move(*in)), asio::detached);
          asio::steady_timer settle(ex, 10ms);
          co_await settle.async_wait(detail::kAsTuple);
          co_await net::write_all(raw, wire);
          std::function<bool()> finished = [&] { return done; };
          co_await test::eventually(finished, 5s);
          EXPECT_TRUE(done);
          if (then == Then::read_on) {
            EXPECT_EQ(got, sent);
          } else {
            EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + 16));
          }

          co_await net::write_all(raw, later);
          auto next = co_await server->accept_stream();
          CO_ASSERT_OK(next);
          Bytes two(2);
          auto ok_read = co_await detail::read_exact(**next, two);
          EXPECT_TRUE(ok_read);
          EXPECT_EQ(two, (Bytes{'o', 'k'}));
          EXPECT_FALSE(server->is_closed()) << server->close_reason().message();

          // What the session sent for stream 1: a reset unless its reader read on.
          auto collect = [&]() -> asio::awaitable<std::vector<FrameHeader>> {
            auto frames = co_await read_frames(raw);
            co_await raw.shutdown_write();
            co_return frames;
          };
          auto frames = co_await (collect() && server->close());
          int resets = 0;
          for (const auto& f : frames) {
            if (f.stream_id == 1 && (f.flags & kRst)) ++resets;
            EXPECT_FALSE(f.type == FrameType::go_away &&
                         f.length == static_cast<std::uint32_t>(GoAwayCode::protocol_error));
          }
          EXPECT_EQ(resets, then == Then::read_on ? 0 : 1);
          EXPECT_TRUE(server->close_reason().message().empty()) << server->close_reason().message();
        }(),
        10s);
  }
}

// The connection under a session, counting the writes it is given; while `hold` is set each
// write waits until it is cleared (a write under way that takes long).
class CountingStream final : public net::ByteStream {
 public:
  CountingStream(std::unique_ptr<net::ByteStream> inner, const asio::any_io_executor& ex)
      : inner_(std::move(inner)), released_(ex) {}
  asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override {
    const std::span<const std::uint8_t> one[1] = {buf};
    co_return co_await write_some_gather(one);
  }
  asio::awaitable<net::IoResult> write_some_gather(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    ++writes;
    while (hold) co_await released_.wait();
    co_return co_await inner_->write_some_gather(bufs);
  }
  asio::awaitable<boost::system::error_code> shutdown_write() override {
    co_return co_await inner_->shutdown_write();
  }
  void reset() override { inner_->reset(); }
  void release() {
    hold = false;
    released_.notify();
  }

  int writes = 0;
  bool hold = false;

 private:
  std::unique_ptr<net::ByteStream> inner_;
  detail::Notifier released_;
};

// Small writes of many streams made in one turn of the loop (each a message and a FIN, as a
// request or an answer is) leave in one connection write, in the order they were made,
// whether the connection was idle or busy with an earlier write meanwhile.
TEST(YamuxSession, SmallWritesOfManyStreamsInOneTurnLeaveInOneWrite) {
  struct Case {
    const char* what;
    bool write_under_way;  // a large write of another stream is held up when they are made
  };
  const std::vector<Case> cases{{"connection idle", false}, {"a write under way", true}};
  constexpr int kStreams = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    auto counted = std::make_unique<CountingStream>(std::move(pair.a), ex);
    CountingStream& conn = *counted;
    auto client = Session::start(ex, std::move(counted), Mode::client);
    auto& raw = *pair.b;
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          // The peer takes every frame and never answers.
          std::vector<FrameHeader> frames;
          auto collect = [&]() -> asio::awaitable<void> {
            for (;;) {
              std::array<std::uint8_t, kHeaderSize> hb{};
              auto got = co_await detail::read_exact(raw, hb);
              if (!got) co_return;
              auto h = decode_header(hb);
              if (!h) co_return;
              if (h->type == FrameType::data && h->length > 0) {
                Bytes payload(h->length);
                auto body = co_await detail::read_exact(raw, payload);
                if (!body) co_return;
              }
              frames.push_back(*h);
            }
          };
          asio::co_spawn(ex, collect(), asio::detached);
          std::vector<std::unique_ptr<Stream>> streams;
          for (int i = 0; i < kStreams + 1; ++i) {
            auto s = co_await client->open_stream();
            CO_ASSERT_OK(s);
            streams.push_back(std::move(*s));
          }
          const std::uint32_t large_id = streams[kStreams]->id();
          // The SYNs and the session's first ping went out.
          std::function<bool()> opened = [&] { return frames.size() >= kStreams + 2; };
          co_await test::eventually(opened, 5s);
          const std::size_t opening_frames = frames.size();
          const int before = conn.writes;
          Bytes large(16 * 1024, 9);  // one frame, written from the caller's buffer
          bool large_done = false;
          if (c.write_under_way) {
            conn.hold = true;
            auto write_large = [&]() -> asio::awaitable<void> {
              co_await net::write_all(*streams[kStreams], large);
              large_done = true;
            };
            asio::co_spawn(ex, write_large(), asio::detached);
            // The large write reaches the connection and is held there.
            std::function<bool()> large_held = [&] { return conn.writes == before + 1; };
            co_await test::eventually(large_held, 5s);
            CO_ASSERT_EQ(conn.writes, before + 1);
          }
          int written = 0;
          auto one = [&](Stream& st, int i) -> asio::awaitable<void> {
            Bytes msg(static_cast<std::size_t>(i) + 1, static_cast<std::uint8_t>(i));
            auto w = co_await net::write_all(st, msg);
            if (w) co_await st.shutdown_write();
            ++written;
          };
          for (int i = 0; i < kStreams; ++i)
            asio::co_spawn(ex, one(*streams[i], i), asio::detached);
          std::function<bool()> all_written = [&] { return written == kStreams; };
          co_await test::eventually(all_written, 5s);
          conn.release();
          const std::size_t expected = opening_frames + 2 * kStreams + (c.write_under_way ? 1 : 0);
          std::function<bool()> all_read = [&] { return frames.size() >= expected; };
          co_await test::eventually(all_read, 5s);
          CO_ASSERT_EQ(frames.size(), expected);
          EXPECT_EQ(conn.writes, before + (c.write_under_way ? 2 : 1));
          EXPECT_EQ(large_done, c.write_under_way);
          // Behind the large write's frame, every stream's data frame and then its FIN,
          // stream after stream.
          std::size_t at = opening_frames;
          if (c.write_under_way) {
            EXPECT_EQ(frames[at], (FrameHeader{FrameType::data, 0, large_id, 16 * 1024}));
            ++at;
          }
          for (int i = 0; i < kStreams; ++i, at += 2) {
            const std::uint32_t id = streams[i]->id();
            EXPECT_EQ(frames[at], (FrameHeader{FrameType::data, 0, id, std::uint32_t(i) + 1}));
            EXPECT_EQ(frames[at + 1], (FrameHeader{FrameType::window_update, kFin, id, 0}));
          }
          client->abort();
        }(),
        10s);
  }
}

// The frames that open `n` streams (ids 1, 3, 5, ...), each with a one-byte request, as one
// read's worth of bytes.
Bytes requests_opening(int n) {
  Bytes burst;
  for (int i = 0; i < n; ++i) {
    const Bytes f =
        frame(FrameType::data, kSyn, static_cast<std::uint32_t>(2 * i + 1), 1, Bytes{'q'});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

// Answers on `st` with one byte and closes its side, both taken at once.
void answer_at_once(Stream& st, std::uint8_t byte) {
  const std::uint8_t a[] = {byte};
  std::optional<net::IoResult> w = st.write_now(a);
  EXPECT_TRUE(w && !w->ec && w->bytes == 1);
  std::optional<boost::system::error_code> closed = st.shutdown_write_now();
  EXPECT_TRUE(closed && !*closed);
}

// Streams opened in one read: what their acceptor writes on them at once (a negotiation, no
// close) leaves with the answers it gives a posted turn later, in one connection write, as it
// does with answers given at once; with no answer at all it still leaves, by itself.
TEST(YamuxSession, WhatAcceptedStreamsWriteAtOnceWaitsForAnswersOfTheNextTurn) {
  using namespace asio::experimental::awaitable_operators;
  enum class Answer { at_once, a_turn_later, never };
  struct Case {
    const char* what;
    Answer answer;
    int writes;  // connection writes that carry the batch
  };
  const std::vector<Case> cases{{"answered at once", Answer::at_once, 1},
                                {"answered a turn later", Answer::a_turn_later, 1},
                                {"never answered", Answer::never, 1}};
  constexpr int kStreams = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelk::test::SocketPair pair;
    auto ex = pair.io.get_executor();
    auto counted = std::make_unique<CountingStream>(std::move(pair.a), ex);
    CountingStream& conn = *counted;
    auto server = Session::start(ex, std::move(counted), Mode::server);
    auto& raw = *pair.b;
    test::run_until_done(
        pair.io,
        [&]() -> asio::awaitable<void> {
          std::vector<FrameHeader> frames;
          auto collect = [&]() -> asio::awaitable<void> {
            frames = co_await read_frames(raw);
            co_await raw.shutdown_write();
          };
          std::vector<std::unique_ptr<Stream>> kept;
          auto acceptor = [&]() -> asio::awaitable<void> {
            for (;;) {
              std::optional<Result<std::unique_ptr<Stream>>> at_hand = server->accept_now();
              if (!at_hand) {
                auto opened = server->stream_opened();
                if (!co_await std::move(opened)) co_return;
                continue;
              }
              if (!*at_hand) co_return;
              Stream& st = ***at_hand;
              kept.push_back(std::move(**at_hand));
              const std::uint8_t neg[] = {'n'};
              std::optional<net::IoResult> w = st.write_now(neg);
              EXPECT_TRUE(w && !w->ec && w->bytes == 1);
              auto answer = [&st] { answer_at_once(st, 'a'); };
              if (c.answer == Answer::at_once) answer();
              if (c.answer == Answer::a_turn_later) asio::post(ex, answer);
            }
          };
          asio::co_spawn(ex, acceptor(), asio::detached);
          asio::steady_timer settle(ex, 10ms);
          co_await settle.async_wait(detail::kAsTuple);
          const int before = conn.writes;
          const Bytes burst = requests_opening(kStreams);
          co_await net::write_all(raw, burst);
          std::function<bool()> all_taken = [&] { return kept.size() == std::size_t{kStreams}; };
          co_await test::eventually(all_taken, 5s);
          // Whatever was due has been written by then.
          asio::steady_timer wait(ex, 50ms);
          co_await wait.async_wait(detail::kAsTuple);
          EXPECT_EQ(conn.writes - before, c.writes);
          co_await (collect() && server->close());
          std::vector<FrameHeader> of_streams;
          for (const auto& f :
               frames)  // the resets of the streams still open at the close left out
            if (f.stream_id != 0 && !(f.flags & kRst)) of_streams.push_back(f);
          // Each stream is acknowledged as it is taken, then its negotiation follows; with
          // answers given at once each stream's answer and close come right behind, else
          // behind every stream's negotiation, in the order the streams came.
          const std::size_t answered = c.answer == Answer::never ? 0 : kStreams;
          CO_ASSERT_EQ(of_streams.size(), 2 * std::size_t{kStreams} + 2 * answered);
          for (std::size_t i = 0, at = 0; i < kStreams; ++i) {
            const auto id = static_cast<std::uint32_t>(2 * i + 1);
            EXPECT_EQ(of_streams[at++], (FrameHeader{FrameType::window_update, kAck, id, 0}));
            EXPECT_EQ(of_streams[at++], (FrameHeader{FrameType::data, 0, id, 1}));
            if (c.answer == Answer::at_once) at += 2;
          }
          for (std::size_t i = 0; i < answered; ++i) {
            const auto id = static_cast<std::uint32_t>(2 * i + 1);
            const std::size_t at = c.answer == Answer::at_once ? 4 * i + 2 : 2 * kStreams + 2 * i;
            EXPECT_EQ(of_streams[at], (FrameHeader{FrameType::data, 0, id, 1}));
            EXPECT_EQ(of_streams[at + 1], (FrameHeader{FrameType::window_update, kFin, id, 0}));
          }
        }(),
        10s);
  }
}

// Answers that exchanges resumed together by one round (as a behaviour's answered exchanges
// are) queue on their streams leave in one connection write made inside the round's turn, in
// the order the exchanges were woken: no posted turn of the writer's after it.
TEST(YamuxSession, AnswersQueuedInOneRoundLeaveInOneWriteInsideIt) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kStreams = 5;
  zelk::test::SocketPair pair;
  auto ex = pair.io.get_executor();
  auto counted = std::make_unique<CountingStream>(std::move(pair.a), ex);
  CountingStream& conn = *counted;
  auto server = Session::start(ex, std::move(counted), Mode::server);
  auto& raw = *pair.b;
  test::run_until_done(
      pair.io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<Stream>> kept;
        auto acceptor = [&]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await server->accept_stream();
            if (!s) co_return;
            kept.push_back(std::move(*s));
          }
        };
        asio::co_spawn(ex, acceptor(), asio::detached);
        const Bytes burst = requests_opening(kStreams);
        co_await net::write_all(raw, burst);
        std::function<bool()> all_taken = [&] { return kept.size() == std::size_t{kStreams}; };
        co_await test::eventually(all_taken, 5s);
        // Each exchange waits for its answer.
        detail::WakeRound round(ex);
        std::vector<std::unique_ptr<detail::Waiter>> waiters;
        int answered = 0;
        for (int i = 0; i < kStreams; ++i) {
          waiters.push_back(std::make_unique<detail::Waiter>(ex));
          auto exchange = [&](int at) -> asio::awaitable<void> {
            auto waiting = waiters[at]->wait();
            if (!co_await std::move(waiting)) co_return;
            answer_at_once(*kept[at], static_cast<std::uint8_t>(at + 1));
            ++answered;
          };
          asio::co_spawn(ex, exchange(i), asio::detached);
        }
        // The acknowledgements are out.
        asio::steady_timer settle(ex, 50ms);
        co_await settle.async_wait(detail::kAsTuple);
        const int before = conn.writes;
        for (int i = kStreams - 1; i >= 0; --i) round.wake(*waiters[i]);
        std::optional<int> after_round;  // as the turn posted next finds them
        asio::post(ex, [&] { after_round = conn.writes; });
        std::function<bool()> checked = [&] { return after_round.has_value(); };
        co_await test::eventually(checked, 5s);
        EXPECT_EQ(answered, kStreams);
        EXPECT_EQ(after_round, before + 1);
        asio::steady_timer rest(ex, 50ms);
        co_await rest.async_wait(detail::kAsTuple);
        EXPECT_EQ(conn.writes, before + 1);

        std::vector<FrameHeader> frames;
        auto collect = [&]() -> asio::awaitable<void> {
          frames = co_await read_frames(raw);
          co_await raw.shutdown_write();
        };
        co_await (collect() && server->close());
        std::vector<FrameHeader> answers;  // each stream was acknowledged before, by itself
        for (const auto& f : frames)
          if (f.stream_id != 0 && !(f.flags & (kAck | kRst))) answers.push_back(f);
        CO_ASSERT_EQ(answers.size(), 2 * std::size_t{kStreams});
        for (int i = 0; i < kStreams; ++i) {
          const auto id = static_cast<std::uint32_t>(2 * (kStreams - 1 - i) + 1);
          EXPECT_EQ(answers[2 * i], (FrameHeader{FrameType::data, 0, id, 1}));
          EXPECT_EQ(answers[2 * i + 1], (FrameHeader{FrameType::window_update, kFin, id, 0}));
        }
      }(),
      10s);
}

// Sessions on different strands of one multi-threaded context wait for their readers at the
// same time on different threads: each pair below echoes many small messages on its own
// strand while the others do the same.
TEST(YamuxSession, SessionsOnStrandsOfOneThreadPoolWaitForReadersSideBySide) {
  namespace ip = asio::ip;
  asio::thread_pool pool(4);
  constexpr int kPairs = 4;
  constexpr int kRounds = 2000;
  auto echo_pair = [](asio::any_io_executor strand) -> asio::awaitable<bool> {
    ip::tcp::acceptor acceptor(strand, {ip::make_address("127.0.0.1"), 0});
    ip::tcp::socket client_socket(strand);
    client_socket.connect(acceptor.local_endpoint());
    ip::tcp::socket server_socket = acceptor.accept();
    auto client = Session::start(strand, std::make_unique<net::TcpStream>(std::move(client_socket)),
                                 Mode::client);
    auto server = Session::start(strand, std::make_unique<net::TcpStream>(std::move(server_socket)),
                                 Mode::server);
    auto echo = [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
      auto in = co_await s->accept_stream();
      if (!in) co_return;
      std::array<std::uint8_t, 8> buf{};
      for (;;) {
        auto r = co_await (*in)->read_some(buf);
        if (r.ec || r.bytes == 0) co_return;
        auto w = co_await net::write_all(**in, std::span(buf).first(r.bytes));
        if (!w) co_return;
      }
    };
    asio::co_spawn(strand, echo(server), asio::detached);
    auto out = co_await client->open_stream();
    bool ok = out.has_value();
    for (int i = 0; ok && i < kRounds; ++i) {
      std::array<std::uint8_t, 4> msg{static_cast<std::uint8_t>(i), 1, 2, 3};
      std::array<std::uint8_t, 4> back{};
      auto w = co_await net::write_all(**out, msg);
      auto r = co_await detail::read_exact(**out, back);
      ok = w.has_value() && r.has_value() && back == msg;
    }
    client->abort();
    server->abort();
    co_return ok;
  };
  std::vector<std::future<bool>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto strand = asio::make_strand(pool);
    pairs.push_back(asio::co_spawn(strand, echo_pair(strand), asio::use_future));
  }
  for (auto& f : pairs) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  pool.join();
}

}  // namespace
}  // namespace zelk::p2p::yamux
