#include "p2p/request_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/stream_io.h"
#include "p2p/host.h"
#include "p2p/multistream.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::run_until_done;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEcho = "/zelk/test-echo/1.0.0";

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes reversed(const Bytes& b) {
  return Bytes(b.rbegin(), b.rend());
}

// A host with request-response only (no identify or ping, so that a connection stays quiet
// between exchanges) whose responder answers with the request reversed.
struct Peer {
  Peer(asio::io_context& io, request_response::Config rr)
      : host(io.get_executor(), HostConfig{}), echo(host, std::move(rr)) {
    echo.set_request_sink([](InboundRequest in) -> std::optional<asio::awaitable<void>> {
      in.slot.send(reversed(in.request));
      return std::nullopt;
    });
    asio::co_spawn(io, log.collect(host), asio::detached);
  }

  asio::awaitable<Multiaddr> listen() {
    auto addrs = co_await host.listen(test::loopback_any_port());
    EXPECT_TRUE(addrs) << addrs.error().message();
    co_return addrs->at(0);
  }

  Host host;
  request_response::Behaviour echo;
  test::EventLog log;
};

// A TCP relay on 127.0.0.1 between a dialer and one listener that notes the direction of every
// read it forwards: the turns of the conversation ('>' toward the listener, '<' back), each
// a run of reads one way. A round trip is two turns.
class TurnCountingRelay {
 public:
  TurnCountingRelay(asio::io_context& io, tcp::endpoint target)
      : io_(io),
        target_(target),
        acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, run(), asio::detached);
  }

  // The relay's address, for the dialer (with the listener's peer id).
  Multiaddr address(const PeerId& listener) const {
    const auto port = acceptor_.local_endpoint().port();
    auto addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    return addr.push_p2p(listener);
  }

  // The turns since the last call.
  std::string take_turns() { return std::exchange(turns_, std::string()); }

 private:
  asio::awaitable<void> run() {
    auto [ec, in] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto out = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await out->async_connect(target_, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    auto from = std::make_shared<tcp::socket>(std::move(in));
    asio::co_spawn(io_, pump(from, out, '>'), asio::detached);
    asio::co_spawn(io_, pump(out, from, '<'), asio::detached);
  }

  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             char way) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      if (turns_.empty() || turns_.back() != way) turns_ += way;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context& io_;
  tcp::endpoint target_;
  tcp::acceptor acceptor_;
  std::string turns_;
};

tcp::endpoint tcp_endpoint(const Multiaddr& addr) {
  const std::string text = addr.to_string();  // /ip4/127.0.0.1/tcp/<port>
  const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)));
  return {asio::ip::address_v4::loopback(), port};
}

// A request goes out with its protocol's proposal, without waiting for the responder to accept
// it: the exchange is one round trip on a quiet connection, the request one turn and its
// acceptance and response the next.
TEST(RequestResponse, AnExchangeIsOneRoundTrip) {
  asio::io_context io;
  Peer a(io, request_response::Config{kEcho});
  Peer b(io, request_response::Config{kEcho});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    const Multiaddr at = co_await a.listen();
    TurnCountingRelay relay(io, tcp_endpoint(at));
    auto dialing = b.host.dial(relay.address(a.host.local_peer_id()));
    CO_ASSERT_TRUE(co_await std::move(dialing));
    const PeerId pa = a.host.local_peer_id();
    // The first exchange also carries the connection's first messages; count the later ones.
    auto warming = b.echo.send_request(pa, bytes_of("warm up"));
    auto first = co_await std::move(warming);
    CO_ASSERT_OK(first);
    co_await test::pause(100ms);
    for (std::string_view text : {"hello", "a second one"}) {
      SCOPED_TRACE(text);
      relay.take_turns();
      auto sending = b.echo.send_request(pa, bytes_of(text));
      auto got = co_await std::move(sending);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, reversed(bytes_of(text)));
      co_await test::pause(50ms);  // anything late would show as a further turn
      EXPECT_EQ(relay.take_turns(), "><");
    }
    a.host.stop();
    b.host.stop();
  }());
}

// Requests larger than a stream's initial window (the rest of the request waits for the
// responder's window updates) and requests of exactly the limit arrive whole.
TEST(RequestResponse, LargeRequestsArriveWhole) {
  asio::io_context io;
  request_response::Config rr{kEcho};
  rr.request_limit = 1024 * 1024;
  rr.response_limit = 2 * 1024 * 1024;
  Peer a(io, rr);
  Peer b(io, rr);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr at = co_await a.listen();
    auto dialing = b.host.dial(at.push_p2p(a.host.local_peer_id()));
    CO_ASSERT_TRUE(co_await std::move(dialing));
    for (std::size_t size : {std::size_t{600 * 1024}, std::size_t{1024 * 1024}}) {
      SCOPED_TRACE(size);
      Bytes request(size);
      for (std::size_t i = 0; i < size; ++i)
        request[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
      auto sending = b.echo.send_request(a.host.local_peer_id(), request);
      auto got = co_await std::move(sending);
      CO_ASSERT_OK(got);
      EXPECT_TRUE(*got == reversed(request));
    }
    a.host.stop();
    b.host.stop();
  }());
}

// A peer that does not speak the protocol refuses it. The requester sees the refusal, also when
// the refusing side resets the stream as it reads the request that followed the proposal (a
// request past the initial window is still being written then).
TEST(RequestResponse, ARefusedProtocolFailsWithTheRefusal) {
  asio::io_context io;
  Peer a(io, request_response::Config{kEcho});
  request_response::Config other{"/zelk/not-at-a/1.0.0"};
  other.inbound = false;
  Peer b(io, request_response::Config{kEcho});
  request_response::Behaviour only_b(b.host, other);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr at = co_await a.listen();
    auto dialing = b.host.dial(at.push_p2p(a.host.local_peer_id()));
    CO_ASSERT_TRUE(co_await std::move(dialing));
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{700 * 1024}}) {
      SCOPED_TRACE(size);
      Bytes request(size, 'x');
      auto sending = only_b.send_request(a.host.local_peer_id(), request);
      auto got = co_await std::move(sending);
      CO_ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Errc::not_found);
      EXPECT_EQ(got.error().message(),
                "/zelk/not-at-a/1.0.0: open stream: multistream: protocol not supported by the "
                "peer");
    }
    // The connection is still good for the protocol both speak.
    auto asking = b.echo.send_request(a.host.local_peer_id(), bytes_of("abc"));
    auto ok = co_await std::move(asking);
    CO_ASSERT_OK(ok);
    EXPECT_EQ(*ok, bytes_of("cba"));
    a.host.stop();
    b.host.stop();
  }());
}

// The answer to a lazy proposal is awaited within the negotiation timeout, and a refusal or a
// silent peer fail as an opening negotiated fully does.
TEST(RequestResponse, TheAnswerToALazyProposalFailsAsANegotiationDoes) {
  struct Case {
    Bytes answer;  // what the listener sends (and then waits)
    Errc code;
    std::string message;
  };
  Bytes refusal = multistream::encode_message(multistream::kProtocolId);
  const Bytes na = multistream::encode_message(multistream::kNotAvailable);
  refusal.insert(refusal.end(), na.begin(), na.end());
  const Case cases[] = {
      {refusal, Errc::not_found, "open stream: multistream: protocol not supported by the peer"},
      {multistream::encode_message(multistream::kProtocolId), Errc::timed_out,
       "open stream: protocol negotiation timed out"},
      {{}, Errc::timed_out, "open stream: protocol negotiation timed out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    zelk::test::SocketPair pair;
    HostConfig cfg;
    cfg.negotiate_timeout = 200ms;
    Host host(pair.io.get_executor(), cfg);
    Result<void> got = Error("not run");
    auto dial = [&]() -> asio::awaitable<void> {
      auto reading = host.read_lazy_answer(*pair.a, kEcho);
      got = co_await std::move(reading);
      pair.a->reset();  // a failed negotiation drops the stream
      host.stop();
    };
    auto listen = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.b, c.answer);
      co_await net::read_to_end(*pair.b, 1024);  // until the dialer gives up
    };
    const auto start = std::chrono::steady_clock::now();
    pair.run(dial(), listen(), std::chrono::seconds(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A requester that negotiates fully (waits for the acceptance before it writes) is answered
// too: the responder does not hold its acceptance back from a dialer that waits for it.
TEST(RequestResponse, AFullyNegotiatingRequesterIsAnswered) {
  asio::io_context io;
  Peer a(io, request_response::Config{kEcho});
  Host b(io.get_executor(), HostConfig{});
  test::EventLog log;
  asio::co_spawn(io, log.collect(b), asio::detached);
  run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        Multiaddr at = co_await a.listen();
        auto dialing = b.dial(at.push_p2p(a.host.local_peer_id()));
        CO_ASSERT_TRUE(co_await std::move(dialing));
        const std::string protocols[] = {"/zelk/other/1.0.0", kEcho};
        for (std::size_t first : {std::size_t{1}, std::size_t{0}}) {
          SCOPED_TRACE(first);
          auto opening = b.open_stream(a.host.local_peer_id(), std::span(protocols).subspan(first));
          auto s = co_await std::move(opening);
          CO_ASSERT_OK(s);
          EXPECT_EQ(s->protocol, kEcho);
          const Bytes request = bytes_of("negotiated first");
          auto written = co_await net::write_all(*s->stream, request);
          CO_ASSERT_TRUE(written);
          CO_ASSERT_FALSE(co_await s->stream->shutdown_write());
          auto got = co_await net::read_to_end(*s->stream, 1024);
          CO_ASSERT_OK(got);
          EXPECT_EQ(*got, reversed(request));
        }
        a.host.stop();
        b.stop();
      }(),
      10s);
}

// One request of a test that answers its requests later, counted once its answer came.
asio::awaitable<void> ask_and_count(Peer& from, PeerId to, std::string text, int& answered) {
  auto sending = from.echo.send_request(std::move(to), bytes_of(text));
  auto got = co_await std::move(sending);
  CO_ASSERT_OK(got);
  EXPECT_EQ(*got, reversed(bytes_of(text)));
  ++answered;
}

// Has `peer` keep every request it is asked, with its slot, in `parked`, unanswered (as the
// agent lane takes them).
void park_requests(Peer& peer, std::vector<InboundRequest>& parked) {
  peer.echo.set_request_sink([&parked](InboundRequest in) -> std::optional<asio::awaitable<void>> {
    parked.push_back(std::move(in));
    return std::nullopt;
  });
}

// Waits (2 s at most) until `n` requests are parked; whether they are.
asio::awaitable<bool> parked_reach(const std::vector<InboundRequest>& parked, std::size_t n) {
  for (int waited = 0; parked.size() < n && waited < 400; ++waited) co_await test::pause(5ms);
  co_return parked.size() == n;
}

// Slots kept by the sink and answered later, as the agent lane answers them: a lone request
// answered on the host's executor (its exchange resumes inside send() and may end there), a
// batch answered from one handler there (each exchange resumes through the executor's queue),
// or a batch answered from a thread of its own. Every request gets its own answer, and a used
// slot refuses a second one.
TEST(RequestResponse, SlotsAnsweredLaterFromTheLoopOrAnotherThreadAreAnswered) {
  struct Case {
    int requests;
    bool from_thread;
  };
  for (const Case c : {Case{1, false}, Case{8, false}, Case{8, true}}) {
    const bool from_thread = c.from_thread;
    SCOPED_TRACE(std::to_string(c.requests) +
                 (from_thread ? " from another thread" : " on the loop"));
    asio::io_context io;
    Peer a(io, request_response::Config{kEcho});
    Peer b(io, request_response::Config{kEcho});
    std::vector<InboundRequest> parked;
    park_requests(a, parked);
    run_until_done(io, [&]() -> asio::awaitable<void> {
      Multiaddr at = co_await a.listen();
      auto dialing = b.host.dial(at.push_p2p(a.host.local_peer_id()));
      CO_ASSERT_TRUE(co_await std::move(dialing));
      const int requests = c.requests;
      int answered = 0;
      for (int i = 0; i < requests; ++i)
        asio::co_spawn(
            io, ask_and_count(b, a.host.local_peer_id(), "request " + std::to_string(i), answered),
            asio::detached);
      co_await parked_reach(parked, static_cast<std::size_t>(requests));
      CO_ASSERT_EQ(parked.size(), static_cast<std::size_t>(requests));
      std::vector<InboundRequest> batch = std::move(parked);
      auto answer_all = [&batch] {
        for (auto& in : batch) {
          EXPECT_TRUE(in.slot.send(reversed(in.request)));
          EXPECT_FALSE(in.slot.send(bytes_of("a second answer")));
        }
      };
      if (from_thread) {
        std::thread answering(answer_all);
        answering.join();
      } else {
        answer_all();
      }
      for (int waited = 0; answered < requests && waited < 400; ++waited) co_await test::pause(5ms);
      EXPECT_EQ(answered, requests);
      a.host.stop();
      b.host.stop();
    }());
  }
}

// An exchange waiting for its response lives on without a coroutine of its own: it still
// counts against the connection's limit of concurrent exchanges until it has answered, a
// stream past the limit is refused, and answered exchanges free their places. Exchanges still
// waiting when their context goes end with it: their slots are closed, take no answer and
// touch nothing of the context.
TEST(RequestResponse, ExchangesAwaitingTheirResponseHoldTheirPlaceUntilTheyEnd) {
  std::vector<InboundRequest> parked;
  {
    asio::io_context io;
    request_response::Config limited{kEcho};
    limited.max_concurrent_streams = 2;
    Peer a(io, limited);
    Peer b(io, request_response::Config{kEcho});
    park_requests(a, parked);
    run_until_done(io, [&]() -> asio::awaitable<void> {
      Multiaddr at = co_await a.listen();
      auto dialing = b.host.dial(at.push_p2p(a.host.local_peer_id()));
      CO_ASSERT_TRUE(co_await std::move(dialing));
      const PeerId pa = a.host.local_peer_id();
      int answered = 0;
      for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, ask_and_count(b, pa, "held " + std::to_string(i), answered),
                       asio::detached);
      CO_ASSERT_TRUE(co_await parked_reach(parked, 2));

      // Both places are taken by exchanges that wait: a third is refused.
      auto refused = b.echo.send_request(pa, bytes_of("one too many"));
      auto third = co_await std::move(refused);
      EXPECT_FALSE(third);
      std::function<bool(const InboundRequestFailed&)> over_limit =
          [](const InboundRequestFailed& f) { return f.error.code() == Errc::limit_exceeded; };
      auto reported = co_await a.log.wait_for<InboundRequestFailed>(over_limit);
      EXPECT_TRUE(reported);
      EXPECT_EQ(parked.size(), 2u);

      // Answered, they free their places.
      for (auto& in : parked) EXPECT_TRUE(in.slot.send(reversed(in.request)));
      parked.clear();
      for (int waited = 0; answered < 2 && waited < 400; ++waited) co_await test::pause(5ms);
      EXPECT_EQ(answered, 2);
      for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, ask_and_count(b, pa, "left " + std::to_string(i), answered),
                       asio::detached);
      CO_ASSERT_TRUE(co_await parked_reach(parked, 2));
      // The hosts run on: these two still wait as their context goes.
    }());
  }
  ASSERT_EQ(parked.size(), 2u);
  for (auto& in : parked) {
    EXPECT_FALSE(in.slot.is_open());
    EXPECT_FALSE(in.slot.send(bytes_of("too late")));
  }
}

// One request of a test whose responder never answers it: it fails.
asio::awaitable<void> ask_unanswered(Peer& from, PeerId to, std::string text) {
  auto sending = from.echo.send_request(std::move(to), bytes_of(text));
  auto got = co_await std::move(sending);
  EXPECT_FALSE(got);
}

// The state an exchange shares with its slot serves later exchanges once both are done with
// it, never while a slot still holds it: a slot kept past the end of its exchange (cut by its
// deadline while the slot was parked) stays closed however many exchanges come after it, and
// each of those is answered by its own slot alone.
TEST(RequestResponse, ASlotKeptPastItsExchangeNeverReachesALaterOne) {
  asio::io_context io;
  request_response::Config short_lived{kEcho};
  short_lived.timeout = 300ms;
  Peer a(io, short_lived);
  Peer b(io, request_response::Config{kEcho});
  std::vector<InboundRequest> parked;
  park_requests(a, parked);
  std::optional<InboundRequest> stale;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr at = co_await a.listen();
    auto dialing = b.host.dial(at.push_p2p(a.host.local_peer_id()));
    CO_ASSERT_TRUE(co_await std::move(dialing));
    const PeerId pa = a.host.local_peer_id();
    asio::co_spawn(io, ask_unanswered(b, pa, "left unanswered"), asio::detached);
    CO_ASSERT_TRUE(co_await parked_reach(parked, 1));
    stale.emplace(std::move(parked.front()));
    parked.clear();
    std::function<bool(const InboundRequestFailed&)> timed_out = [](const InboundRequestFailed& f) {
      return f.error.code() == Errc::timed_out;
    };
    auto reported = co_await a.log.wait_for<InboundRequestFailed>(timed_out);
    CO_ASSERT_TRUE(reported);

    int answered = 0;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("exchange " + std::to_string(i) + " after the cut one");
      asio::co_spawn(io, ask_and_count(b, pa, "fresh " + std::to_string(i), answered),
                     asio::detached);
      CO_ASSERT_TRUE(co_await parked_reach(parked, 1));
      EXPECT_FALSE(stale->slot.is_open());
      EXPECT_FALSE(stale->slot.send(bytes_of("a stale answer")));
      EXPECT_TRUE(parked.front().slot.send(reversed(parked.front().request)));
      parked.clear();
      for (int waited = 0; answered < i + 1 && waited < 400; ++waited) co_await test::pause(5ms);
      EXPECT_EQ(answered, i + 1);
    }
    a.host.stop();
    b.host.stop();
  }());
}

}  // namespace
}  // namespace zelk::p2p
