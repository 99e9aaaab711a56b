/*
 * Tests the negotiation by which two ends of a stream agree on a protocol, running a dialer and a
 * listener as coroutines over a connected socket pair. Both sides send a header message, the
 * dialer proposes names, and the listener echoes the one it supports or answers "na". The tests
 * cover the ordinary exchange, the listing request, the lazy form that sends data along with the
 * proposal, and malformed input. A rule checked throughout is that negotiation reads its own
 * messages and no further, since the next bytes belong to the chosen protocol. Results start as
 * "not run", so a coroutine that never finished cannot pass for a success.
 */
#include "p2p/multistream.h"

#include <gtest/gtest.h>

#include "net/stream_io.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p::multistream {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The length prefix counts the newline but not itself: 18 characters and a newline give 19, and
// the prefix byte makes 20 in all.
TEST(Multistream, MessagesAreLengthPrefixedLines) {
  Bytes m = encode_message("/multistream/1.0.0");
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(m[0], 19);
  EXPECT_EQ(m.back(), '\n');
  EXPECT_EQ(encode_message("na"), (Bytes{3, 'n', 'a', '\n'}));
}

TEST(Multistream, DialerAndListenerAgreeOrFail) {
  struct Case {
    std::vector<std::string> proposed;
    std::vector<std::string> supported;
    std::string expect;  // empty: no agreement
  };
  // A name of 200 bytes has a length of two bytes, which the listener's answer repeats.
  const std::string long_name = "/" + std::string(199, 'l');
  // The second and fourth cases propose an unsupported name first, so the listener has to refuse
  // it and go on reading proposals on the same stream.
  for (const Case& c :
       {Case{{"/a/1"}, {"/a/1", "/b/1"}, "/a/1"}, Case{{"/x/2", "/b/1"}, {"/a/1", "/b/1"}, "/b/1"},
        Case{{"/x/1", "/y/1"}, {"/a/1"}, ""},
        Case{{"/x/2", long_name}, {"/a/1", long_name}, long_name}}) {
    zelk::test::SocketPair pair;
    Result<std::string> dialer = Error("not run"), listener = Error("not run");
    auto dial = [&]() -> asio::awaitable<void> {
      dialer = co_await select(*pair.a, c.proposed);
      co_await pair.a->shutdown_write();  // ends the listener's wait when nothing matched
    };
    auto listen = [&]() -> asio::awaitable<void> {
      listener = co_await accept(*pair.b, c.supported);
    };
    // The lambdas are named locals because a coroutine reaches its captures through the closure,
    // which must outlive the run.
    pair.run(dial(), listen());
    if (c.expect.empty()) {
      ASSERT_FALSE(dialer);
      // The dialer learns of the refusal itself and reports not_found, while the listener fails
      // only because the stream ends without a proposal it supports.
      EXPECT_EQ(dialer.error().code(), Errc::not_found);
      EXPECT_FALSE(listener);
    } else {
      ASSERT_TRUE(dialer) << dialer.error().message();
      ASSERT_TRUE(listener) << listener.error().message();
      EXPECT_EQ(*dialer, c.expect);
      EXPECT_EQ(*listener, c.expect);
    }
  }
}

// The dialer sends header, listing request, proposal and data in one write. If accept read ahead
// into a buffer of its own, the four data bytes would be missing from what read_to_end returns.
TEST(Multistream, ListsProtocolsAndLeavesFollowingBytesUnread) {
  zelk::test::SocketPair pair;
  std::vector<std::string> supported{"/a/1", "/b/1"};
  Result<std::string> chosen = Error("not run");
  Bytes rest;
  auto listen = [&]() -> asio::awaitable<void> {
    chosen = co_await accept(*pair.b, supported);
    auto r = co_await net::read_to_end(*pair.b, 100);
    if (r) rest = *r;
  };
  auto dial = [&]() -> asio::awaitable<void> {
    Bytes out = encode_message(kProtocolId);
    for (const char* m : {"ls", "/b/1"}) {
      auto e = encode_message(m);
      out.insert(out.end(), e.begin(), e.end());
    }
    out.insert(out.end(), {'d', 'a', 't', 'a'});  // sent at once, before any answer
    co_await net::write_all(*pair.a, out);
    // Only the write side closes, which lets the listener's read_to_end finish while the answers
    // can still be read here.
    co_await pair.a->shutdown_write();
    auto header = co_await read_message(*pair.a);
    EXPECT_TRUE(header && *header == kProtocolId);
    auto list = co_await read_message(*pair.a);  // one message holding two lines and a newline
    CO_ASSERT_TRUE(list);
    // Each listed name is a nested message: one length byte, four characters and a newline make 6
    // bytes. read_message has already removed the outer newline, so two names give 12.
    EXPECT_EQ(list->size(), 2 * 6);
    auto answer = co_await read_message(*pair.a);
    EXPECT_TRUE(answer && *answer == "/b/1");
  };
  pair.run(dial(), listen());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "/b/1");
  EXPECT_EQ(rest, (Bytes{'d', 'a', 't', 'a'}));
}

// A lazy dialer writes its proposal and its data at once; the listener takes the proposal
// alone and leaves the data to the protocol, and the dialer reads the answer before anything
// else. A refusal fails as select's does.
TEST(Multistream, ALazyProposalIsAnsweredBeforeTheData) {
  struct Case {
    std::vector<std::string> supported;
    std::string error;  // the dialer's; empty: accepted
  };
  const Case cases[] = {{{"/x/1", "/a/1"}, ""},
                        {{"/x/1"}, "multistream: protocol not supported by the peer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    zelk::test::SocketPair pair;
    Result<void> answer = Error("not run");
    Result<std::string> chosen = Error("not run");
    Bytes data_seen;
    auto dial = [&]() -> asio::awaitable<void> {
      Bytes out = encode_proposal("/a/1");
      // A proposal must be byte for byte the header message followed by the protocol message, as a
      // dialer that waits would send them.
      EXPECT_EQ(out, [] {
        Bytes b = encode_message(kProtocolId);
        Bytes p = encode_message("/a/1");
        b.insert(b.end(), p.begin(), p.end());
        return b;
      }());
      out.insert(out.end(), {'d', 'a', 't', 'a'});
      co_await net::write_all(*pair.a, out);
      // In the refused case the listener goes on to read "data" as another proposal: 'd' is 0x64,
      // a length of 100, with three bytes behind it. This shutdown is what ends that read and lets
      // accept fail.
      co_await pair.a->shutdown_write();
      answer = co_await read_answer(*pair.a, "/a/1");
    };
    auto listen = [&]() -> asio::awaitable<void> {
      chosen = co_await accept(*pair.b, c.supported);
      if (chosen) {
        auto r = co_await net::read_to_end(*pair.b, 100);
        if (r) data_seen = *r;
      }
      co_await pair.b->shutdown_write();
    };
    pair.run(dial(), listen());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, "/a/1");
      EXPECT_EQ(data_seen, (Bytes{'d', 'a', 't', 'a'}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), Errc::not_found);
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

// The lazy dialer's reading of the header and the answer, short or long, whole or a byte at a
// time: the protocol it proposed is accepted whatever its length, and nothing after the answer
// is read (it is the protocol's); anything else fails with the text that came.
TEST(Multistream, ALazyAnswerIsReadWhateverItsLength) {
  // This name has 72 characters, so its message is 74 bytes long against 6 for "/a/1". Mixing the
  // two shows that the reader goes by the length that arrives and not by the length it proposed.
  const std::string long_name = "/zelk/" + std::string(60, 'x') + "/1.0.0";
  struct Case {
    std::string proposed;
    Bytes sent;
    std::string error;  // empty: accepted
  };
  auto header_and = [](std::string_view answer) {
    Bytes b = encode_message(kProtocolId);
    Bytes a = encode_message(answer);
    b.insert(b.end(), a.begin(), a.end());
    return b;
  };
  // "/a/12" begins with the proposed "/a/1", so comparing only as many characters as were proposed
  // would wrongly accept it. In the last case 0x13 announces 19 bytes and two follow.
  const Case cases[] = {
      {"/a/1", header_and("/a/1"), ""},
      {long_name, header_and(long_name), ""},
      {"/a/1", header_and("/b/1"), "multistream: unexpected answer \"/b/1\""},
      {"/a/1", header_and("/a/12"), "multistream: unexpected answer \"/a/12\""},
      {"/a/1", header_and(long_name), "multistream: unexpected answer \"" + long_name + "\""},
      {long_name, header_and("/a/1"), "multistream: unexpected answer \"/a/1\""},
      {"/a/1", encode_message("/multistream/2.0.0"),
       "multistream: unexpected header \"/multistream/2.0.0\""},
      {"/a/1", encode_message(long_name), "multistream: unexpected header \"" + long_name + "\""},
      {"/a/1", header_and("na"), "multistream: protocol not supported by the peer"},
      {"/a/1", {0x13, '/', 'm'}, "multistream: unexpected end of stream"},
  };
  const Bytes after = {'d', 'a', 't', 'a'};
  for (const Case& c : cases) {
    // Each case also runs with single-byte writes, so the reader has to cope with a length, a name
    // or a newline that has not arrived yet.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.proposed + " / " + c.error + (bytewise ? " / a byte at a time" : ""));
      zelk::test::SocketPair pair;
      Result<void> answer = Error("not run");
      Result<Bytes> rest = Error("not run");
      auto dial = [&]() -> asio::awaitable<void> {
        answer = co_await read_answer(*pair.a, c.proposed);
        // The remainder is read only after an accepted answer; it must equal the trailing bytes
        // exactly, or read_answer took too much.
        if (answer) rest = co_await net::read_to_end(*pair.a, 100);
      };
      auto listen = [&]() -> asio::awaitable<void> {
        Bytes out = c.sent;
        out.insert(out.end(), after.begin(), after.end());
        // The truncated case is picked out by its error text, so this string must stay equal to
        // the one in the table. It goes out without the trailing data, leaving the cut message as
        // the whole input.
        if (c.error == "multistream: unexpected end of stream") out = c.sent;
        if (!bytewise) {
          co_await net::write_all(*pair.b, out);
        } else {
          for (std::uint8_t byte : out) {
            const Bytes one{byte};
            co_await net::write_all(*pair.b, one);
          }
        }
        co_await pair.b->shutdown_write();
      };
      pair.run(dial(), listen());
      if (c.error.empty()) {
        ASSERT_TRUE(answer) << answer.error().message();
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(*rest, after);
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.error);
      }
    }
  }
}

TEST(Multistream, MalformedInputFails) {
  Bytes header = encode_message(kProtocolId);
  auto with_header = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    Bytes input;
    std::string message;  // the listener's error
  };
  // Lengths are varints, low 7 bits first: 0x80 0x10 is 0 + 16 * 128 = 2048. In 0xff 0xff 0xff
  // every byte says that another follows, so no length is ever completed.
  const Case cases[] = {
      {{}, "multistream: unexpected end of stream"},  // closed at once
      {encode_message("/multistream/2.0.0"),
       "multistream: unexpected header \"/multistream/2.0.0\""},  // another header
      {{0x00}, "multistream: message length 0 out of range"},     // empty message
      {{0x80, 0x10},
       "multistream: message length 2048 out of range"},        // 2048 bytes: over the limit
      {{0xff, 0xff, 0xff}, "multistream: bad message length"},  // a length too long to be one
      {with_header({0x03, 'a', 'b', 'c'}),
       "multistream: message without trailing newline"},  // no trailing newline
      {with_header({0x05, '/', 'a'}), "multistream: unexpected end of stream"},  // cut short
      {with_header({0x80, 0x10}),
       "multistream: message length 2048 out of range"},  // a proposal over the limit
      {with_header({0x00}), "multistream: message length 0 out of range"},  // an empty proposal
  };
  std::vector<std::string> supported{"/a/1"};
  for (const auto& c : cases) {
    zelk::test::SocketPair pair;
    Result<std::string> got = Error("not run");
    auto listen = [&]() -> asio::awaitable<void> {
      got = co_await accept(*pair.b, supported);
      // The reset also ends the feeder's read_to_end below, which would otherwise wait for this
      // side to close.
      pair.b->reset();  // a failed negotiation drops the stream
    };
    auto feed = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.a, c.input);
      // Closing the write side turns a short input into an end of stream; without it accept would
      // keep waiting for the announced bytes.
      co_await pair.a->shutdown_write();
      co_await net::read_to_end(*pair.a, 1 << 16);
    };
    pair.run(listen(), feed(), std::chrono::seconds(5));
    ASSERT_FALSE(got) << "input of " << c.input.size() << " bytes";
    EXPECT_EQ(got.error().message(), c.message) << "input of " << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace zelk::p2p::multistream
