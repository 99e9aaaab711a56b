#include "p2p/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream_io.h"
#include "net/tcp_stream.h"
#include "p2p/detail/async.h"
#include "p2p/detail/tcp_transport.h"
#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/ping.h"
#include "p2p/raw_streams.h"
#include "p2p/request_response.h"
#include "p2p_support.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_until_done;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEcho = "/zelk/test-echo/1.0.0";
constexpr const char* kStream = "/zelk/stream/1.0.0";

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A host with identify, ping and an echo request-response protocol whose responder answers
// with the request reversed (or drops the slot for requests starting with "drop", or never
// answers those starting with "mute"). Events are collected for the test to look at.
struct Node {
  Node(asio::io_context& io, const std::string& agent, HostConfig cfg = {},
       request_response::Config rr = {})
      : host(io.get_executor(), std::move(cfg)),
        identify(host, identify::Config{"/zelk-test/1.0.0", agent}),
        ping(host, ping::Config{200ms, 2000ms}),
        echo(host, rr.protocol.empty() ? request_response::Config{kEcho} : rr) {
    asio::co_spawn(io, log.collect(host, [this](HostEvent& ev) { answer(ev); }), asio::detached);
  }

  void answer(HostEvent& ev) {
    auto* req = std::get_if<InboundRequest>(&ev);
    if (!req) return;
    std::string text(req->request.begin(), req->request.end());
    if (text.starts_with("drop")) {
      req->slot = ResponseSlot();
    } else if (text.starts_with("mute")) {
      held.push_back(std::move(req->slot));
    } else {
      Bytes reversed(req->request.rbegin(), req->request.rend());
      req->slot.send(std::move(reversed));
    }
  }

  template <class T>
  std::vector<T> all() const {
    return log.all<T>();
  }
  template <class T>
  asio::awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> pred,
                                             std::chrono::milliseconds limit = 5s) {
    co_return co_await log.wait_for<T>(std::move(pred), limit);
  }

  Host host;
  identify::Behaviour identify;
  ping::Behaviour ping;
  request_response::Behaviour echo;
  test::EventLog log;
  std::vector<ResponseSlot> held;
};

template <class T>
bool any(const T&) {
  return true;
}

asio::awaitable<Multiaddr> listen_loopback(Node& n) {
  auto addrs = co_await n.host.listen(test::loopback_any_port());
  EXPECT_TRUE(addrs) << addrs.error().message();
  Multiaddr a = addrs->at(0);
  co_return a.push_p2p(n.host.local_peer_id());
}

TEST(Host, TwoNodesConnectIdentifyPingExchangeAndShutDownCleanly) {
  asio::io_context io;
  Node a(io, "zelk-test/a");
  Node b(io, "zelk-test/b");
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    auto peer = co_await b.host.dial(addr);
    CO_ASSERT_OK(peer);
    EXPECT_EQ(*peer, a.host.local_peer_id());

    // Identify, both ways.
    auto id_at_b = co_await b.wait_for<IdentifyReceived>(any<IdentifyReceived>);
    auto id_at_a = co_await a.wait_for<IdentifyReceived>(any<IdentifyReceived>);
    CO_ASSERT_TRUE(id_at_b && id_at_a);
    EXPECT_EQ(id_at_b->peer, a.host.local_peer_id());
    EXPECT_EQ(id_at_b->info.agent_version, "zelk-test/a");
    EXPECT_EQ(id_at_b->info.protocol_version, "/zelk-test/1.0.0");
    EXPECT_EQ(id_at_b->info.listen_addrs.at(0), addr.without_peer_id());
    const auto& protos = id_at_b->info.protocols;
    for (const char* p : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", kEcho})
      EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
    EXPECT_EQ(id_at_a->info.agent_version, "zelk-test/b");
    CO_ASSERT_TRUE(id_at_b->info.observed_addr);
    auto conns = b.all<ConnectionEstablished>();
    CO_ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(*id_at_b->info.observed_addr, conns[0].connection.local_addr);

    // Ping results arrive from both sides.
    std::function<bool(const PingResult&)> ping_b_wanted = [](const PingResult& p) {
      return p.rtt.has_value();
    };
    auto ping_b = co_await b.wait_for<PingResult>(ping_b_wanted);
    std::function<bool(const PingResult&)> ping_a_wanted = [](const PingResult& p) {
      return p.rtt.has_value();
    };
    auto ping_a = co_await a.wait_for<PingResult>(ping_a_wanted);
    EXPECT_TRUE(ping_b && ping_a);

    // Request-response, both directions.
    auto r1 = co_await b.echo.send_request(a.host.local_peer_id(), bytes_of("hello"));
    CO_ASSERT_OK(r1);
    EXPECT_EQ(*r1, bytes_of("olleh"));
    auto r2 = co_await a.echo.send_request(b.host.local_peer_id(), bytes_of("abc"));
    CO_ASSERT_OK(r2);
    EXPECT_EQ(*r2, bytes_of("cba"));

    // A raw stream echo of 1 MiB.
    auto incoming = raw_streams::accept(a.host, kStream);
    CO_ASSERT_TRUE(incoming);
    auto echo_task = [&]() -> asio::awaitable<void> {
      auto in = co_await incoming->next();
      if (!in) co_return;
      auto data = co_await net::read_to_end(*in->stream, 4 << 20);
      if (!data) co_return;
      co_await net::write_all(*in->stream, *data);
      co_await in->stream->shutdown_write();
    };
    asio::co_spawn(io, echo_task(), asio::detached);
    auto out = co_await raw_streams::open(b.host, a.host.local_peer_id(), kStream);
    CO_ASSERT_OK(out);
    Bytes payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    auto w = co_await net::write_all(**out, payload);
    CO_ASSERT_TRUE(w);
    co_await (*out)->shutdown_write();
    auto back = co_await net::read_to_end(**out, 4 << 20);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == payload);

    auto peers = co_await b.host.connected_peers();
    EXPECT_EQ(peers, std::vector<PeerId>{a.host.local_peer_id()});
    co_await b.host.shutdown();
    co_await a.host.shutdown();
    EXPECT_FALSE(co_await b.host.next_event());
  }());
  EXPECT_TRUE(test::runs_dry(io)) << "tasks were left running after shutdown";
}

TEST(Host, RefusesAPeerWhoseIdIsNotTheDialledOne) {
  asio::io_context io;
  Node a(io, "a");
  Node b(io, "b");
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    Multiaddr wrong = addr.without_peer_id();
    wrong.push_p2p(Keypair::generate().peer_id());
    auto peer = co_await b.host.dial(wrong);
    CO_ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().code(), Errc::permission_denied) << peer.error().message();
    EXPECT_NE(peer.error().message().find("peer id mismatch"), std::string::npos);
    EXPECT_TRUE((co_await b.host.connected_peers()).empty());
    auto failed = co_await b.wait_for<OutgoingConnectionError>(any<OutgoingConnectionError>);
    EXPECT_TRUE(failed);
    auto refused = co_await a.wait_for<IncomingConnectionError>(any<IncomingConnectionError>);
    EXPECT_TRUE(refused);
    EXPECT_TRUE((co_await a.host.connected_peers()).empty());
    // The right id still works afterwards.
    EXPECT_TRUE(co_await b.host.dial(addr));
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// An exchange that waits for its response ends when its host stops, long before its timeout:
// the requester's exchange fails, the held slot takes no response any more, and nothing of
// the exchange is left running.
TEST(Host, RequestResponseWaitEndsWhenTheHostStops) {
  asio::io_context io;
  request_response::Config rr{kEcho};
  rr.timeout = 30s;
  Node a(io, "a", {}, rr);
  Node b(io, "b", {}, rr);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    const PeerId pa = a.host.local_peer_id();
    std::optional<Result<Bytes>> outcome;
    auto ask = [](request_response::Behaviour& from, PeerId to,
                  std::optional<Result<Bytes>>* out) -> asio::awaitable<void> {
      auto sending = from.send_request(std::move(to), bytes_of("mute"));
      out->emplace(co_await std::move(sending));
    };
    auto asking = ask(b.echo, pa, &outcome);
    asio::co_spawn(io, std::move(asking), asio::detached);
    std::function<bool()> held = [&] { return a.held.size() == 1; };
    CO_ASSERT_TRUE(co_await test::eventually(held, 5s));

    const auto started = std::chrono::steady_clock::now();
    co_await a.host.shutdown();
    std::function<bool()> ended = [&] { return outcome.has_value(); };
    CO_ASSERT_TRUE(co_await test::eventually(ended, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(a.held[0].send(bytes_of("late")));

    a.held.clear();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// What start_request gave a callback: how often it was called, the outcome and the peer.
struct Seen {
  int calls = 0;
  std::optional<Result<Bytes>> outcome;
  std::optional<PeerId> peer;
};

// A callback that records into `seen`, holding `held` (if any) until the callback is gone.
auto seeing(Seen& seen, std::shared_ptr<int> held = nullptr) {
  return [&seen, held = std::move(held)](Result<Bytes> r, const PeerId& peer) {
    ++seen.calls;
    seen.outcome.emplace(std::move(r));
    seen.peer = peer;
  };
}

// start_request hands each outcome to its callback once, whether the callback is held in
// place or (too large for that) on the heap, and lets go of what the callback holds after it
// ran: answered exchanges, one toward a protocol the peer does not serve and one toward a
// peer with no connection nor address. Each callback gets the peer asked.
TEST(Host, RequestResponseStartRequestCallsEachCallbackOnce) {
  asio::io_context io;
  Node a(io, "a");
  Node b(io, "b");
  request_response::Behaviour unserved(b.host, request_response::Config{"/zelk/none/1.0.0"});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    const PeerId pa = a.host.local_peer_id();
    Seen small, large, refused;
    Seen with_peer, large_with_peer, unknown;
    const PeerId nowhere = Keypair::generate().peer_id();
    auto held = std::make_shared<int>(0);  // what each callback holds, until it is gone
    std::array<char, request_response::Behaviour::Done::kInline + 8> padding{};
    b.echo.start_request(pa, bytes_of("abc"), [&small, held](Result<Bytes> r, const PeerId&) {
      ++small.calls;
      small.outcome.emplace(std::move(r));
    });
    b.echo.start_request(
        pa, bytes_of("xyz"), [&large, held, padding](Result<Bytes> r, const PeerId&) {
          ++large.calls;
          large.outcome.emplace(std::move(r));
          EXPECT_EQ(padding.size(), request_response::Behaviour::Done::kInline + 8);
        });
    unserved.start_request(pa, bytes_of("abc"), [&refused, held](Result<Bytes> r, const PeerId&) {
      ++refused.calls;
      refused.outcome.emplace(std::move(r));
    });
    auto taking_peer = [&held](Seen& seen) { return seeing(seen, held); };
    b.echo.start_request(pa, bytes_of("pq"), taking_peer(with_peer));
    b.echo.start_request(pa, bytes_of("uv"),
                         [inner = taking_peer(large_with_peer), padding](
                             Result<Bytes> r, const PeerId& peer) mutable {
                           inner(std::move(r), peer);
                           EXPECT_EQ(padding.size(),
                                     request_response::Behaviour::Done::kInline + 8);
                         });
    b.echo.start_request(nowhere, bytes_of("abc"), taking_peer(unknown));
    EXPECT_EQ(held.use_count(), 7);
    std::function<bool()> all_ended = [&] {
      return small.outcome && large.outcome && refused.outcome && with_peer.outcome &&
             large_with_peer.outcome && unknown.outcome;
    };
    CO_ASSERT_TRUE(co_await test::eventually(all_ended, 5s));
    co_await test::pause(50ms);
    EXPECT_EQ(small.calls, 1);
    EXPECT_EQ(large.calls, 1);
    EXPECT_EQ(refused.calls, 1);
    CO_ASSERT_OK(*small.outcome);
    EXPECT_EQ(**small.outcome, bytes_of("cba"));
    CO_ASSERT_OK(*large.outcome);
    EXPECT_EQ(**large.outcome, bytes_of("zyx"));
    EXPECT_FALSE(*refused.outcome);
    for (const auto* seen : {&with_peer, &large_with_peer}) {
      EXPECT_EQ(seen->calls, 1);
      CO_ASSERT_OK(*seen->outcome);
      EXPECT_EQ(seen->peer, pa);
    }
    EXPECT_EQ(**with_peer.outcome, bytes_of("qp"));
    EXPECT_EQ(**large_with_peer.outcome, bytes_of("vu"));
    EXPECT_EQ(unknown.calls, 1);
    EXPECT_FALSE(*unknown.outcome);  // nothing to dial
    EXPECT_EQ(unknown.peer, nowhere);
    EXPECT_EQ(held.use_count(), 1);
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// Requests to one peer beyond the limit of exchanges at once wait for a slot: the second goes
// out only when the first has ended, and both are answered.
TEST(Host, RequestResponseRequestsBeyondThePeersLimitWaitForASlot) {
  asio::io_context io;
  request_response::Config one_at_a_time{kEcho};
  one_at_a_time.max_concurrent_streams = 1;
  Node a(io, "a");
  Node b(io, "b", {}, one_at_a_time);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    const PeerId pa = a.host.local_peer_id();
    std::optional<Result<Bytes>> first, second;
    b.echo.start_request(pa, bytes_of("mute"),
                         [&first](Result<Bytes> r, const PeerId&) { first.emplace(r); });
    b.echo.start_request(pa, bytes_of("abc"),
                         [&second](Result<Bytes> r, const PeerId&) { second.emplace(r); });
    std::function<bool()> first_held = [&] { return a.held.size() == 1; };
    CO_ASSERT_TRUE(co_await test::eventually(first_held, 5s));
    co_await test::pause(100ms);
    EXPECT_FALSE(second.has_value());  // still waiting for the slot the first one holds
    a.held[0].send(bytes_of("ok"));
    std::function<bool()> both = [&] { return first && second; };
    CO_ASSERT_TRUE(co_await test::eventually(both, 5s));
    CO_ASSERT_OK(*first);
    EXPECT_EQ(**first, bytes_of("ok"));
    CO_ASSERT_OK(*second);
    EXPECT_EQ(**second, bytes_of("cba"));
    a.held.clear();
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// The count of exchanges under way is kept per peer, also as peers take turns: one peer's slot
// held does not hold back a request to another peer that was asked before, and the held peer's
// own next request still waits.
TEST(Host, RequestResponseSlotsOfOnePeerDoNotHoldAnother) {
  asio::io_context io;
  request_response::Config one_at_a_time{kEcho};
  one_at_a_time.max_concurrent_streams = 1;
  Node a(io, "a");
  Node b(io, "b", {}, one_at_a_time);
  Node c(io, "c");
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr_a = co_await listen_loopback(a);
    Multiaddr addr_c = co_await listen_loopback(c);
    CO_ASSERT_TRUE(co_await b.host.dial(addr_a));
    CO_ASSERT_TRUE(co_await b.host.dial(addr_c));
    const PeerId pa = a.host.local_peer_id();
    const PeerId pc = c.host.local_peer_id();
    auto before = co_await b.echo.send_request(pa, bytes_of("abc"));
    CO_ASSERT_OK(before);
    EXPECT_EQ(*before, bytes_of("cba"));
    std::optional<Result<Bytes>> held, queued;
    b.echo.start_request(pc, bytes_of("mute"),
                         [&held](Result<Bytes> r, const PeerId&) { held.emplace(r); });
    std::function<bool()> c_holds = [&] { return c.held.size() == 1; };
    CO_ASSERT_TRUE(co_await test::eventually(c_holds, 5s));
    auto other = co_await b.echo.send_request(pa, bytes_of("xyz"));  // not behind c's slot
    CO_ASSERT_OK(other);
    EXPECT_EQ(*other, bytes_of("zyx"));
    b.echo.start_request(pc, bytes_of("de"),
                         [&queued](Result<Bytes> r, const PeerId&) { queued.emplace(r); });
    co_await test::pause(100ms);
    EXPECT_FALSE(queued.has_value());  // still waiting for the slot the held one takes
    c.held[0].send(bytes_of("ok"));
    std::function<bool()> both = [&] { return held && queued; };
    CO_ASSERT_TRUE(co_await test::eventually(both, 5s));
    CO_ASSERT_OK(*held);
    EXPECT_EQ(**held, bytes_of("ok"));
    CO_ASSERT_OK(*queued);
    EXPECT_EQ(**queued, bytes_of("ed"));
    // Each peer's entry, taken out and made again as the other one's turn ends, still counts.
    for (const PeerId* peer : {&pa, &pc, &pa}) {
      auto again = co_await b.echo.send_request(*peer, bytes_of("fg"));
      CO_ASSERT_OK(again);
      EXPECT_EQ(*again, bytes_of("gf"));
    }
    c.held.clear();
    co_await a.host.shutdown();
    co_await b.host.shutdown();
    co_await c.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// The deadline of an exchange begun with start_request cuts it wherever it waits: for its
// response (the responder holds it, with a deadline of its own far off) and for a slot toward
// the peer that the first holds. Each callback is called once, with a timeout, long before
// the responder would give up.
TEST(Host, RequestResponseStartRequestEndsAtItsDeadline) {
  asio::io_context io;
  request_response::Config patient{kEcho};
  patient.timeout = 60s;
  request_response::Config hasty{kEcho};
  hasty.timeout = 300ms;
  hasty.max_concurrent_streams = 1;
  Node a(io, "a", {}, patient);
  Node b(io, "b", {}, hasty);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    const PeerId pa = a.host.local_peer_id();
    Seen answering, queued;
    const auto start = std::chrono::steady_clock::now();
    b.echo.start_request(pa, bytes_of("mute"), seeing(answering));
    b.echo.start_request(pa, bytes_of("abc"), seeing(queued));  // waits for the first's slot
    std::function<bool()> both = [&] { return answering.outcome && queued.outcome; };
    CO_ASSERT_TRUE(co_await test::eventually(both, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    co_await test::pause(50ms);
    for (const Seen* seen : {&answering, &queued}) {
      EXPECT_EQ(seen->calls, 1);
      CO_ASSERT_FALSE(*seen->outcome);
      EXPECT_EQ(seen->outcome->error().code(), Errc::timed_out);
    }
    EXPECT_EQ(a.held.size(), 1u);  // the second request never went out
    a.held.clear();
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

TEST(Host, RequestResponseEdgeCases) {
  asio::io_context io;
  request_response::Config rr{kEcho};
  rr.timeout = 300ms;
  rr.response_limit = 4;
  Node a(io, "a", {}, rr);
  Node b(io, "b", {}, rr);
  request_response::Behaviour only_b(b.host, request_response::Config{"/zelk/only-b/1.0.0"});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    PeerId pa = a.host.local_peer_id();

    // A dropped slot closes the stream without an answer: an empty response.
    auto dropped = co_await b.echo.send_request(pa, bytes_of("drop it"));
    CO_ASSERT_OK(dropped);
    EXPECT_TRUE(dropped->empty());
    EXPECT_TRUE(co_await a.wait_for<InboundRequestFailed>(any<InboundRequestFailed>));

    // A response past the limit is cut at the limit.
    auto cut = co_await b.echo.send_request(pa, bytes_of("123456789"));
    CO_ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, bytes_of("9876"));

    // No answer within the timeout: the requester fails with timed_out.
    auto start = std::chrono::steady_clock::now();
    auto mute = co_await b.echo.send_request(pa, bytes_of("mute"));
    CO_ASSERT_FALSE(mute);
    EXPECT_EQ(mute.error().code(), Errc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    CO_ASSERT_EQ(a.held.size(), 1u);
    std::function<bool(const InboundRequestFailed&)> expired_wanted =
        [](const InboundRequestFailed& f) { return f.error.code() == Errc::timed_out; };
    auto expired = co_await a.wait_for<InboundRequestFailed>(expired_wanted);
    EXPECT_TRUE(expired);
    EXPECT_FALSE(a.held[0].send(bytes_of("late")));

    // A protocol the peer does not speak, and a peer nobody knows.
    request_response::Behaviour only_a(
        a.host, request_response::Config{"/zelk/only-b/1.0.0", 1 << 20, 1 << 20, 1s, 100, false});
    auto unsupported = co_await only_a.send_request(b.host.local_peer_id(), bytes_of("x"));
    EXPECT_TRUE(unsupported) << "b answers /zelk/only-b";
    auto other_way = co_await b.echo.send_request(Keypair::generate().peer_id(), bytes_of("x"));
    CO_ASSERT_FALSE(other_way);
    EXPECT_EQ(other_way.error().code(), Errc::not_found);

    a.held.clear();
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// A responder that answers through a sink answers at every point of the exchange: inside the
// sink (before the exchange waits for the slot), from the sink's own wait (while the hand-up
// is awaited), or later from the loop (once the exchange waits). A wake-up lost on the way
// would leave the requester waiting until its timeout.
asio::awaitable<void> answer_while_taken(ResponseSlot slot, Bytes response) {
  slot.send(std::move(response));
  co_return;
}

TEST(Host, RequestResponseSinkAnswersAtEveryPointOfTheExchange) {
  asio::io_context io;
  request_response::Config rr{kEcho};
  rr.timeout = 5s;
  Node a(io, "a", {}, rr);
  Node b(io, "b", {}, rr);
  a.echo.set_request_sink([&io](InboundRequest in) -> std::optional<asio::awaitable<void>> {
    const std::string text(in.request.begin(), in.request.end());
    Bytes reply = bytes_of(text + " answered");
    if (text == "at once") {
      in.slot.send(std::move(reply));
      return std::nullopt;
    }
    if (text == "while taken") return answer_while_taken(std::move(in.slot), std::move(reply));
    auto slot = std::make_shared<ResponseSlot>(std::move(in.slot));
    if (text == "dropped later") {
      asio::post(io, [slot] { *slot = ResponseSlot(); });
    } else {
      asio::post(io, [slot, reply = std::move(reply)]() mutable { slot->send(std::move(reply)); });
    }
    return std::nullopt;
  });
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    const PeerId pa = a.host.local_peer_id();
    struct Case {
      const char* request;
      const char* response;
    };
    const Case cases[] = {{"at once", "at once answered"},
                          {"while taken", "while taken answered"},
                          {"later", "later answered"},
                          {"dropped later", ""}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      auto sending = b.echo.send_request(pa, bytes_of(c.request));
      auto got = co_await std::move(sending);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, bytes_of(c.response));
    }
    co_await b.host.shutdown();
    co_await a.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

TEST(Host, OpeningAnUnsupportedProtocolFailsAndIdleConnectionsClose) {
  asio::io_context io;
  HostConfig cfg;
  cfg.idle_timeout = 300ms;
  Node a(io, "a", cfg);
  Node b(io, "b", cfg);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.host.dial(addr));
    auto s = co_await raw_streams::open(b.host, a.host.local_peer_id(), "/nobody/1.0.0");
    CO_ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Errc::not_found) << s.error().message();
    // Identify and ping do not keep the connection open: it closes once idle.
    auto closed = co_await b.wait_for<ConnectionClosed>(any<ConnectionClosed>, 5s);
    CO_ASSERT_TRUE(closed);
    EXPECT_TRUE((co_await b.host.connected_peers()).empty());
    // Dialling again by peer id uses the remembered address.
    auto again = co_await raw_streams::open(b.host, a.host.local_peer_id(), "/nobody/1.0.0");
    EXPECT_EQ(again.error().code(), Errc::not_found) << again.error().message();
    a.host.stop();
    b.host.stop();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// A stream that hands over at most `most` bytes per read and per write, as a connection
// under load may.
class Trickle final : public net::ByteStream {
 public:
  Trickle(net::ByteStream& inner, std::size_t most) : inner_(inner), most_(most) {}
  asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    return inner_.read_some(buf.first(std::min(buf.size(), most_)));
  }
  asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override {
    return inner_.write_some(buf.first(std::min(buf.size(), most_)));
  }
  asio::awaitable<boost::system::error_code> shutdown_write() override {
    return inner_.shutdown_write();
  }
  void reset() override { inner_.reset(); }

 private:
  net::ByteStream& inner_;
  std::size_t most_;
};

// A ping and its echo that travel in pieces still make one round trip: the echo answers a
// ping whose bytes come apart (a few, a pause, the rest) with the whole payload, and a pinger
// whose stream reads and writes a few bytes at a time gets its payload back whole.
TEST(Host, APingAndItsEchoInPiecesStillMakeARoundTrip) {
  asio::io_context io;
  Node a(io, "a");
  Host b(io.get_executor(), HostConfig{});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    CO_ASSERT_TRUE(co_await b.dial(addr));
    std::vector<std::string> protocols{std::string(ping::kProtocolId)};
    auto s = co_await b.open_stream(a.host.local_peer_id(), protocols);
    CO_ASSERT_OK(s);
    net::ByteStream& stream = *s->stream;
    Bytes payload(ping::kPayloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t cut : {1u, 5u, 31u}) {
      auto head = std::span<const std::uint8_t>(payload).first(cut);
      CO_ASSERT_OK(co_await net::write_all(stream, head));
      co_await test::pause(20ms);
      auto tail = std::span<const std::uint8_t>(payload).subspan(cut);
      CO_ASSERT_OK(co_await net::write_all(stream, tail));
      Bytes echoed(payload.size());
      CO_ASSERT_OK(co_await detail::read_exact(stream, echoed));
      EXPECT_EQ(echoed, payload) << "cut after " << cut;
    }
    for (std::size_t most : {1u, 7u, 31u}) {
      Trickle trickle(stream, most);
      auto rtt = co_await ping::ping_once(trickle);
      EXPECT_TRUE(rtt) << most << " bytes at a time: " << rtt.error().message();
    }
    a.host.stop();
    b.stop();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// B answers a ping stream by ending its side at once and, when `hang_up`, closes the
// connection 100 ms later, as a dialer that leaves right after connecting does.
asio::awaitable<void> end_ping_stream(IncomingStream in, WeakHost weak, bool hang_up) {
  co_await in.stream->shutdown_write();
  if (!hang_up) co_return;
  co_await test::pause(100ms);
  if (auto host = weak.lock()) co_await host->disconnect(in.connection.peer);
}

// A ping cut short because the peer is closing the connection is not reported; a ping stream
// that ends while the connection stays up is still a failed ping.
TEST(Host, APingCutShortByTheConnectionClosingIsNotAFailure) {
  for (bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "peer hangs up" : "peer stays");
    asio::io_context io;
    Node a(io, "a");
    Host b(io.get_executor(), HostConfig{});
    WeakHost weak_b = b.weak();
    b.set_stream_handler(
        std::string(ping::kProtocolId),
        [weak_b, hang_up](IncomingStream in) {
          return end_ping_stream(std::move(in), weak_b, hang_up);
        },
        false);
    run_until_done(io, [&]() -> asio::awaitable<void> {
      Multiaddr addr = co_await listen_loopback(a);
      CO_ASSERT_TRUE(co_await b.dial(addr));
      if (hang_up) {
        auto closed = co_await a.wait_for<ConnectionClosed>(any<ConnectionClosed>, 5s);
        CO_ASSERT_TRUE(closed.has_value());
        co_await test::pause(1500ms);
        for (const auto& p : a.all<PingResult>())
          ADD_FAILURE() << "ping reported: " << (p.rtt ? "ok" : p.rtt.error().message());
      } else {
        auto failed = co_await a.wait_for<PingResult>(any<PingResult>, 5s);
        CO_ASSERT_TRUE(failed.has_value());
        CO_ASSERT_FALSE(failed->rtt.has_value());
        EXPECT_EQ(failed->rtt.error().message(), "ping: unexpected end of stream");
      }
      a.host.stop();
      b.stop();
    }());
    EXPECT_TRUE(test::runs_dry(io));
  }
}

// Nobody reads A's events: the tasks that report wait (the queue stays at its capacity)
// while A keeps answering on its connections; reading later gets the events in order.
TEST(Host, UnreadEventsHoldTheirProducersNotTheConnection) {
  asio::io_context io;
  HostConfig quiet_cfg;
  quiet_cfg.event_capacity = 2;
  Host a(io.get_executor(), quiet_cfg);
  ping::Behaviour a_ping(a, ping::Config{50ms, 2000ms});
  Node b(io, "b");
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto addrs = co_await a.listen(test::loopback_any_port());
    CO_ASSERT_OK(addrs);
    Multiaddr addr = addrs->at(0);
    addr.push_p2p(a.local_peer_id());
    CO_ASSERT_OK(co_await b.host.dial(addr));
    // A's listener, connection and ping tasks now wait to report; B's pings are answered.
    std::function<bool(const PingResult&)> five_pings = [&](const PingResult&) {
      return b.all<PingResult>().size() >= 5;
    };
    auto pinged = co_await b.wait_for<PingResult>(five_pings);
    CO_ASSERT_TRUE(pinged.has_value());
    for (const auto& p : b.all<PingResult>()) EXPECT_TRUE(p.rtt.has_value());
    auto first = co_await a.next_event();
    CO_ASSERT_OK(first);
    EXPECT_TRUE(std::holds_alternative<NewListenAddr>(*first));
    auto second = co_await a.next_event();
    CO_ASSERT_OK(second);
    EXPECT_TRUE(std::holds_alternative<ConnectionEstablished>(*second));
    a.stop();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// B writes to A until the stream's window is used up and one more write waits. A's host
// then freezes (its io_context stops, as if the process hung), so nothing but B itself can
// end that wait. Whether B stops at once or stops while a graceful shutdown waits for the
// frozen peer, the waiting write and every later one fail at once, as does opening a stream.
TEST(Host, StreamWritesFailAtOnceWhenTheHostStops) {
  for (bool during_shutdown : {false, true}) {
    SCOPED_TRACE(during_shutdown ? "stop during a graceful shutdown" : "stop");
    asio::io_context io;
    asio::io_context io_a;
    HostConfig slow_close;
    slow_close.yamux.close_timeout = 60s;  // far beyond the test's limit
    Node a(io_a, "a");
    Node b(io, "b", slow_close);
    auto incoming = raw_streams::accept(a.host, kStream);
    ASSERT_TRUE(incoming);
    std::optional<IncomingStream> held;  // A keeps the stream and never reads it
    auto hold = [&]() -> asio::awaitable<void> {
      auto in = co_await incoming->next();
      if (in) held = std::move(*in);
    };
    asio::co_spawn(io_a, hold(), asio::detached);
    Multiaddr addr;
    run_until_done(io_a, [&]() -> asio::awaitable<void> { addr = co_await listen_loopback(a); }());
    auto work = asio::make_work_guard(io_a);
    std::thread a_thread([&] { io_a.run(); });

    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await b.host.dial_connection(addr);
      CO_ASSERT_OK(conn);
      auto s = co_await raw_streams::open(b.host, a.host.local_peer_id(), kStream);
      CO_ASSERT_OK(s);
      // Four windows' worth: the write waits once the first is used up.
      std::optional<Result<void>> blocked;
      auto blocked_write = [&]() -> asio::awaitable<void> {
        Bytes big(4 * yamux::kDefaultWindow, 7);
        blocked = co_await net::write_all(**s, big);
      };
      asio::co_spawn(io, blocked_write(), asio::detached);
      co_await test::pause(100ms);
      io_a.stop();
      a_thread.join();
      CO_ASSERT_FALSE(blocked.has_value());

      if (during_shutdown) {
        asio::co_spawn(io, b.host.shutdown(), asio::detached);
        std::function<bool()> stopping = [&] { return b.host.is_stopped(); };
        CO_ASSERT_TRUE(co_await test::eventually(stopping, 5s));
        // The graceful close waits for the frozen peer; stop() must not wait with it.
        EXPECT_FALSE(conn->is_closed());
      }
      b.host.stop();
      EXPECT_TRUE(conn->is_closed());
      std::function<bool()> write_done = [&] { return blocked.has_value(); };
      co_await test::eventually(write_done, 5s);
      CO_ASSERT_TRUE(blocked.has_value());
      EXPECT_FALSE(*blocked);
      Bytes more{2};
      auto after = co_await (*s)->write_some(more);
      EXPECT_TRUE(after.ec);
      EXPECT_EQ(after.bytes, 0u);
      auto again = co_await raw_streams::open(b.host, a.host.local_peer_id(), kStream);
      EXPECT_FALSE(again);
    }());
    EXPECT_TRUE(test::runs_dry(io)) << "tasks were left running after stop";
    if (a_thread.joinable()) {  // the run above failed early
      io_a.stop();
      a_thread.join();
    }
    work.reset();
    held.reset();
    a.host.stop();
    EXPECT_TRUE(test::runs_dry(io_a));
  }
}

// Commands sent just before stop() and still queued when it closes the command channel are
// answered (with a failure) instead of leaving their senders waiting for ever.
TEST(Host, CommandsQueuedWhenTheHostStopsAreAnswered) {
  asio::io_context io;
  Host host(io.get_executor(), HostConfig{});
  int answered = 0;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto ask = [&]() -> asio::awaitable<void> {
      co_await host.connected_peers();
      ++answered;
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, ask(), asio::detached);
    // The three send now: the command loop takes the first, the others wait in the channel.
    co_await asio::post(io, asio::use_awaitable);
    host.stop();
    std::function<bool()> all_answered = [&] { return answered == 3; };
    co_await test::eventually(all_answered, 5s);
    EXPECT_EQ(answered, 3);
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// Raw TCP peers that break the upgrade at each step: the host reports an error for that
// connection and keeps working.
TEST(Host, BrokenPeersFailOnlyTheirOwnConnection) {
  asio::io_context io;
  HostConfig cfg;
  cfg.connect_timeout = 500ms;
  Node a(io, "a", cfg);
  Node b(io, "b", cfg);
  auto bytes = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes header = multistream::encode_message(multistream::kProtocolId);
  Bytes noise = multistream::encode_message("/noise");
  const std::vector<Bytes> scripts{
      {},                                                          // closes at once
      Bytes(100, 0xab),                                            // garbage instead of multistream
      bytes({header, multistream::encode_message("/tls/1.0.0")}),  // a security we lack
      bytes({header, noise, Bytes{0x00, 0x20, 1, 2, 3}}),          // Noise message 1 cut short
      bytes({header, noise, Bytes{0x00, 0x05, 1, 2, 3, 4, 5}}),    // Noise message 1 too short
      bytes({header, noise}),                                      // silent after choosing Noise
  };
  run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await listen_loopback(a);
    auto ep = detail::tcp_endpoint(addr);
    CO_ASSERT_OK(ep);
    // Inbound: each raw client gets its connection refused.
    for (const auto& script : scripts) {
      asio::ip::tcp::socket sock(io);
      auto [ec] = co_await sock.async_connect(*ep, detail::kAsTuple);
      CO_ASSERT_FALSE(ec);
      net::TcpStream raw(std::move(sock));
      co_await net::write_all(raw, script);
      if (!script.empty() && script.size() < 60) {
        // Hold the connection open: the handshake deadline must end it.
        co_await net::read_to_end(raw, 1 << 16);
      }
    }
    std::size_t expected = scripts.size();
    std::function<bool()> all_refused = [&] {
      return a.all<IncomingConnectionError>().size() >= expected;
    };
    co_await test::eventually(all_refused, 20s);
    EXPECT_EQ(a.all<IncomingConnectionError>().size(), expected);

    // Outbound: a listener that answers with garbage; the dial fails, nothing else.
    asio::ip::tcp::acceptor fake(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto serve_garbage = [&]() -> asio::awaitable<void> {
      auto [ec, sock] = co_await fake.async_accept(detail::kAsTuple);
      if (ec) co_return;
      net::TcpStream raw(std::move(sock));
      Bytes garbage = bytes({header, noise, Bytes{0x00, 0x60}, Bytes(0x60, 0x77)});
      co_await net::write_all(raw, garbage);
      co_await net::read_to_end(raw, 1 << 16);
    };
    asio::co_spawn(io, serve_garbage(), asio::detached);
    auto fake_addr = tcp_multiaddr("127.0.0.1", fake.local_endpoint().port());
    auto failed = co_await b.host.dial(fake_addr);
    EXPECT_FALSE(failed);

    // The good peer still connects.
    auto ok = co_await b.host.dial(addr);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
  EXPECT_TRUE(test::runs_dry(io));
}

// A stream that only counts its resets and when they came.
struct ResetRecorder : net::ByteStream {
  std::vector<std::chrono::steady_clock::time_point> resets;
  asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t>) override {
    co_return net::IoResult{};
  }
  asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> b) override {
    co_return net::IoResult{{}, b.size()};
  }
  asio::awaitable<boost::system::error_code> shutdown_write() override {
    co_return boost::system::error_code{};
  }
  void reset() override { resets.push_back(std::chrono::steady_clock::now()); }
};

// One timer for many streams: each stream still watched when its own limit has passed since
// it came is reset once (those that came later no sooner than their own limit), one let go
// before is never reset, and a stopped watchdog resets nothing and leaves no wait behind.
TEST(SharedWatchdog, ResetsEachStreamWatchedPastTheLimitOnceAndNoOther) {
  asio::io_context io;
  constexpr auto kLimit = 60ms;
  detail::SharedWatchdog dog(io.get_executor(), kLimit);
  ResetRecorder first, second, released, third, after_stop;
  std::array<std::chrono::steady_clock::time_point, 3> came{};
  std::array<bool, 3> fired{};
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io);
    came[0] = std::chrono::steady_clock::now();
    detail::SharedWatchdog::Watch a(dog, first);
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
    came[1] = std::chrono::steady_clock::now();
    detail::SharedWatchdog::Watch b(dog, second);
    { detail::SharedWatchdog::Watch gone(dog, released); }
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
    came[2] = std::chrono::steady_clock::now();
    detail::SharedWatchdog::Watch c(dog, third);
    while (third.resets.empty()) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    fired = {a.fired(), b.fired(), c.fired()};
    pause.expires_after(2 * kLimit);  // long enough for a second, wrong reset to show
    co_await pause.async_wait(asio::use_awaitable);
  };
  run_until_done(io, body());
  const std::array<ResetRecorder*, 3> watched = {&first, &second, &third};
  for (std::size_t i = 0; i < watched.size(); ++i) {
    ASSERT_EQ(watched[i]->resets.size(), 1u) << i;
    EXPECT_GE(watched[i]->resets[0] - came[i], kLimit) << i;
    EXPECT_TRUE(fired[i]) << i;
  }
  EXPECT_LE(first.resets[0], second.resets[0]);
  EXPECT_LE(second.resets[0], third.resets[0]);
  EXPECT_TRUE(released.resets.empty());

  dog.stop();
  EXPECT_TRUE(test::runs_dry(io));
  auto stopped = [&]() -> asio::awaitable<void> {
    detail::SharedWatchdog::Watch d(dog, after_stop);
    asio::steady_timer pause(io, 2 * kLimit);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(d.fired());
  };
  run_until_done(io, stopped());
  EXPECT_TRUE(after_stop.resets.empty());
}

// A watch let go before its limit, with nothing else watched, leaves the timer's one last wait
// behind and no reset; dropping the watchdog ends that wait at once.
TEST(SharedWatchdog, DroppingTheWatchdogEndsItsWait) {
  asio::io_context io;
  ResetRecorder stream;
  auto dog = std::make_unique<detail::SharedWatchdog>(io.get_executor(), 10min);
  { detail::SharedWatchdog::Watch w(*dog, stream); }
  dog.reset();
  EXPECT_TRUE(test::runs_dry(io, 2s));
  EXPECT_TRUE(stream.resets.empty());
}

// A watch with an expiry action: the action runs once, when its deadline passes, with the
// watch already let go (letting go again in the action is harmless); one let go before runs
// nothing; the visit reaches only watches with an action, in the order they came in.
TEST(SharedWatchdog, RunsEachExpiryActionOnceAndVisitsOnlyWatchesWithOne) {
  asio::io_context io;
  constexpr auto kLimit = 40ms;
  detail::SharedWatchdog dog(io.get_executor(), kLimit);
  struct Watched {
    std::vector<int>* visits;
    int index;
    int expired = 0;
    std::optional<detail::SharedWatchdog::Watch> watch;
  };
  std::vector<int> visits;
  std::array<Watched, 3> w{{{&visits, 0}, {&visits, 1}, {&visits, 2}}};  // 1 is let go early
  ResetRecorder plain;
  auto body = [&]() -> asio::awaitable<void> {
    for (auto& each : w)
      each.watch.emplace(
          dog,
          [](void* self) {
            auto& it = *static_cast<Watched*>(self);
            ++it.expired;
            it.watch->release();
          },
          &each);
    detail::SharedWatchdog::Watch stream_watch(dog, plain);  // no action: not visited
    w[1].watch->release();
    dog.for_each_action([](void* self) {
      auto& it = *static_cast<Watched*>(self);
      it.visits->push_back(it.index);
    });
    asio::steady_timer pause(io, 3 * kLimit);
    co_await pause.async_wait(asio::use_awaitable);
  };
  run_until_done(io, body());
  EXPECT_EQ(visits, (std::vector<int>{0, 2}));
  const std::array<int, 3> expired = {1, 0, 1};
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].expired, expired[i]) << i;
    EXPECT_EQ(w[i].watch->fired(), expired[i] == 1) << i;
  }
  EXPECT_EQ(plain.resets.size(), 1u);
}

// A retired watchdog still times what is watched, but once nothing is it lets its timer go
// instead of waiting out the last deadline.
TEST(SharedWatchdog, ARetiredWatchdogLeavesNoWaitWhenNothingIsWatched) {
  asio::io_context io;
  ResetRecorder early, late;
  detail::SharedWatchdog dog(io.get_executor(), 10min);
  dog.retire();
  {
    detail::SharedWatchdog::Watch w(dog, early);
    detail::SharedWatchdog::Watch v(dog, late);
  }
  EXPECT_TRUE(test::runs_dry(io, 2s));

  detail::SharedWatchdog quick(io.get_executor(), 30ms);
  quick.retire();
  auto body = [&]() -> asio::awaitable<void> {
    detail::SharedWatchdog::Watch w(quick, early);  // watched after retiring: still timed
    asio::steady_timer pause(io, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(w.fired());
  };
  run_until_done(io, body());
  EXPECT_EQ(early.resets.size(), 1u);
  EXPECT_TRUE(late.resets.empty());
}

}  // namespace
}  // namespace zelk::p2p
