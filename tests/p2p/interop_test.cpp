// Interoperability with the JavaScript libp2p implementation (npm packages pinned in
// tests/p2p/js): connection upgrade, Noise, Yamux, identify, ping and stream echo, both
// with the JavaScript peer dialling us and with us dialling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "js_peer.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/identify.h"
#include "p2p/ping.h"
#include "p2p/raw_streams.h"
#include "p2p/request_response.h"
#include "p2p_support.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEchoProtocol = "/zelk/echo-stream/1.0.0";
// 1060921 bytes, or sixteen full 64 KiB buffers and 12345 bytes more, so the transfer does not end
// on a buffer boundary.
constexpr std::size_t kEchoBytes = (1 << 20) + 12345;

// Our side: a host with identify, ping, and an echo handler on kEchoProtocol.
struct OurNode {
  // Identify and ping are built on host, so host has to stay declared before them: members are
  // constructed in declaration order and destroyed in reverse.
  explicit OurNode(asio::io_context& io)
      : host(io.get_executor(), HostConfig{}),
        identify(host, identify::Config{"/zelk-interop/1.0.0", "zelk-interop/0.1"}),
        ping(host, ping::Config{500ms, 5000ms}) {
    // Copies what arrives back to the sender until the read fails or returns zero bytes. The write
    // is awaited before the next read because both use the same buffer, and a slow receiver
    // thereby slows our reading too.
    host.set_stream_handler(kEchoProtocol, [](IncomingStream in) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = co_await in.stream->read_some(buf);
        if (r.ec || r.bytes == 0) break;
        auto w = co_await net::write_all(*in.stream, std::span(buf).first(r.bytes));
        // After a failed write there is nobody to finish the stream for, so the write side is not
        // shut down.
        if (!w) co_return;
      }
      // Ends our half of the stream. The other side reads until the end and would otherwise wait
      // on after the last byte.
      co_await in.stream->shutdown_write();
    });
    // The collector runs detached and keeps using both log and host, so the node has to outlive
    // the work on io. It is started here, before a test listens or dials, so that it is in place
    // for the first events.
    asio::co_spawn(io, log.collect(host), asio::detached);
  }

  template <class T>
  asio::awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> pred,
                                             std::chrono::milliseconds limit = 15s) {
    co_return co_await log.wait_for<T>(std::move(pred), limit);
  }

  Host host;
  identify::Behaviour identify;
  ping::Behaviour ping;
  test::EventLog log;
};

// Runs the package installation ahead of each test body. The first installation can take minutes,
// and here it does not count against the 60 seconds given to the test's coroutine.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test::js_peer_dir();
    // No silent pass: without the JavaScript packages these tests fail.
    ASSERT_TRUE(dir) << dir.error().message();
  }
};

bool contains(const json& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Checks identify as the JavaScript peer saw it, through the event it prints. The names expected
// here are the ones OurNode passes to identify::Config and set_stream_handler, so they must change
// together.
asio::awaitable<void> check_js_identified_us(test::JsPeer& js, const OurNode& us) {
  auto id = co_await js.next("identify");
  CO_ASSERT_OK(id);
  EXPECT_EQ((*id)["peer"], us.host.local_peer_id().to_string());
  EXPECT_EQ((*id)["agentVersion"], "zelk-interop/0.1");
  EXPECT_EQ((*id)["protocolVersion"], "/zelk-interop/1.0.0");
  EXPECT_TRUE(contains((*id)["protocols"], kEchoProtocol)) << id->dump();
  EXPECT_TRUE(contains((*id)["protocols"], "/ipfs/ping/1.0.0")) << id->dump();
  // Holds only if our host was already listening when the connection was made, which is why both
  // tests call listen() first.
  EXPECT_FALSE((*id)["listenAddrs"].empty()) << id->dump();
  EXPECT_FALSE((*id)["observedAddr"].is_null()) << id->dump();
}

asio::awaitable<void> check_we_identified_js(OurNode& us, const PeerId& js) {
  // Other peers' events are passed over; only one from the JavaScript peer ends the wait.
  std::function<bool(const IdentifyReceived&)> id_wanted = [&](const IdentifyReceived& r) {
    return r.peer == js;
  };
  auto id = co_await us.wait_for<IdentifyReceived>(id_wanted);
  CO_ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->info.agent_version, "js-interop/1.0");
  const auto& p = id->info.protocols;
  EXPECT_NE(std::find(p.begin(), p.end(), "/ipfs/ping/1.0.0"), p.end());
  EXPECT_NE(std::find(p.begin(), p.end(), kEchoProtocol), p.end());
  EXPECT_FALSE(id->info.listen_addrs.empty());
  CO_ASSERT_TRUE(id->info.public_key.has_value());
  // The announced key must lead back to the id that the peer is known by, or the identify message
  // would contradict the handshake.
  EXPECT_EQ(id->info.public_key->to_peer_id(), js);
  EXPECT_TRUE(id->info.observed_addr.has_value());
}

// Sends kEchoBytes on a stream to the JavaScript peer and checks they come back unchanged.
asio::awaitable<void> echo_through_js(OurNode& us, const PeerId& js) {
  std::vector<std::string> protos{kEchoProtocol};
  auto s = co_await us.host.open_stream(js, std::move(protos));
  CO_ASSERT_OK(s);
  std::vector<std::uint8_t> payload(kEchoBytes);
  // i * 13 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern by one every 512 bytes,
  // so byte 0 is 0 and byte 512 is 1, and blocks that were lost or swapped show up in the
  // comparison.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
  auto reader = [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    // The limit of 8 MiB leaves ample room above the payload of about 1 MiB.
    co_return co_await net::read_to_end(*s->stream, 8 << 20);
  };
  std::optional<Result<std::vector<std::uint8_t>>> back;
  // Reading has to run beside the write. The payload is larger than a stream's initial window, so
  // if nobody took the echoed bytes, the JavaScript side would stop writing, then stop reading,
  // and our write would stall. The result goes into back, which also serves as the signal that
  // reading is done.
  auto read_task = [&]() -> asio::awaitable<void> { back = co_await reader(); };
  asio::co_spawn(us.host.executor(), read_task(), asio::detached);
  auto w = co_await net::write_all(*s->stream, payload);
  CO_ASSERT_OK(w);
  // Tells the echo handler that the input is complete; it then ends its own side, and read_to_end
  // can return.
  co_await s->stream->shutdown_write();
  std::function<bool()> echoed = [&] { return back.has_value(); };
  co_await test::eventually(echoed, 30s);
  CO_ASSERT_TRUE(back.has_value());
  CO_ASSERT_OK(*back);
  EXPECT_EQ((*back)->size(), payload.size());
  EXPECT_TRUE(**back == payload);
}

// Request-response exchanges with the JavaScript peer's echo handler as the responder: our
// requester proposes the protocol lazily, with the request. A request past the stream's
// initial window, and a protocol the JavaScript peer lacks (refused as when negotiated fully).
asio::awaitable<void> request_through_js(OurNode& us, const PeerId& js) {
  request_response::Config echo{kEchoProtocol};
  // This behaviour is used for sending only, and the host already has OurNode's stream handler for
  // the same protocol name.
  echo.inbound = false;
  echo.timeout = 20s;
  request_response::Behaviour requests(us.host, echo);
  // 300 KiB is 307200 bytes, above Yamux's initial window of 262144, so the second request needs
  // window updates to get through. The first fits into a single small frame.
  for (std::size_t size : {std::size_t{5}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> request(size);
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<std::uint8_t>(i * 5 + (i >> 8));
    auto sending = requests.send_request(js, request);
    auto back = co_await std::move(sending);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == request);
  }
  request_response::Config missing{"/zelk/not-in-js/1.0.0"};
  missing.inbound = false;
  request_response::Behaviour refused(us.host, missing);
  std::vector<std::uint8_t> request{'x'};
  auto sending = refused.send_request(js, request);
  auto got = co_await std::move(sending);
  CO_ASSERT_FALSE(got);
  // Because the proposal travels with the request, the refusal arrives as the outcome of
  // send_request and must still carry the code and text of a failed negotiation.
  EXPECT_EQ(got.error().code(), Errc::not_found);
  EXPECT_EQ(got.error().message(),
            "/zelk/not-in-js/1.0.0: open stream: multistream: protocol not supported by the peer");
}

TEST_F(Interop, JavaScriptPeerDialsUs) {
  asio::io_context io;
  OurNode us(io);
  auto js = test::JsPeer::start(io);
  ASSERT_TRUE(js) << js.error().message();
  // The lambda is called on the spot, and its coroutine reaches the captured variables through the
  // closure object. That temporary lives until the end of this whole call, so the coroutine must
  // not run on after run_until_done returns.
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        // Has to come first: next() fills in peer_id() and addr() from the "ready" event, and both
        // are empty until then.
        auto ready = co_await (*js)->next("ready");
        CO_ASSERT_OK(ready);
        auto js_id = PeerId::parse((*js)->peer_id());
        CO_ASSERT_OK(js_id);
        auto addrs = co_await us.host.listen(test::loopback_any_port());
        CO_ASSERT_OK(addrs);
        Multiaddr ours = addrs->at(0);
        // With our id in the address, the JavaScript peer can check who answers the dial.
        ours.push_p2p(us.host.local_peer_id());

        (*js)->send({{"cmd", "dial"}, {"addr", ours.to_string()}});
        auto dialed = co_await (*js)->next("dialed");
        CO_ASSERT_OK(dialed);
        EXPECT_EQ((*dialed)["peer"], us.host.local_peer_id().to_string());
        std::function<bool(const ConnectionEstablished&)> established_wanted =
            [&](const ConnectionEstablished& e) { return e.connection.peer == *js_id; };
        auto established = co_await us.wait_for<ConnectionEstablished>(established_wanted);
        CO_ASSERT_TRUE(established.has_value());
        // The same connection seen from our end: the other side opened it, so it counts as
        // inbound.
        EXPECT_FALSE(established->connection.outbound);

        co_await check_js_identified_us(**js, us);
        co_await check_we_identified_js(us, *js_id);

        (*js)->send({{"cmd", "ping"}, {"addr", ours.to_string()}});
        auto pinged = co_await (*js)->next("ping");
        CO_ASSERT_OK(pinged);
        EXPECT_GE((*pinged)["rtt"].get<double>(), 0.0);
        // Results without a round-trip time are passed over, so the wait ends only on a ping that
        // was answered.
        std::function<bool(const PingResult&)> our_ping_wanted = [&](const PingResult& p) {
          return p.peer == *js_id && p.rtt.has_value();
        };
        auto our_ping = co_await us.wait_for<PingResult>(our_ping_wanted);
        EXPECT_TRUE(our_ping.has_value());

        // The JavaScript peer sends 1 MiB through our echo handler: both directions carry it.
        // Negotiating fully, then lazily (its proposal comes with the first data).
        for (bool lazy : {false, true}) {
          SCOPED_TRACE(lazy ? "lazy" : "full");
          (*js)->send({{"cmd", "echo"},
                       {"addr", ours.to_string()},
                       {"protocol", kEchoProtocol},
                       {"size", kEchoBytes},
                       {"lazy", lazy}});
          auto echoed = co_await (*js)->next("echo", 30s);
          CO_ASSERT_OK(echoed);
          EXPECT_TRUE((*echoed)["ok"].get<bool>()) << echoed->dump();
          EXPECT_EQ((*echoed)["bytes"], kEchoBytes);
        }

        // Closes the host while the io_context is still running, since shutdown is itself a
        // coroutine that needs it.
        co_await us.host.shutdown();
      }(),
      60s);
}

TEST_F(Interop, WeDialTheJavaScriptPeer) {
  asio::io_context io;
  OurNode us(io);
  auto js = test::JsPeer::start(io);
  ASSERT_TRUE(js) << js.error().message();
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        auto ready = co_await (*js)->next("ready");
        CO_ASSERT_OK(ready);
        auto js_addr = Multiaddr::parse((*js)->addr());
        CO_ASSERT_OK(js_addr);
        auto js_id = PeerId::parse((*js)->peer_id());
        CO_ASSERT_OK(js_id);
        // We are the dialling side, but check_js_identified_us expects a non-empty list of listen
        // addresses from us.
        auto ours = co_await us.host.listen(test::loopback_any_port());
        CO_ASSERT_OK(ours);

        // A wrong peer id is refused by our side of the handshake.
        Multiaddr wrong = js_addr->without_peer_id();
        // The network address stays correct and only the id is a fresh random one, so the
        // connection does reach the JavaScript peer and the refusal has to come from comparing
        // ids.
        wrong.push_p2p(Keypair::generate().peer_id());
        auto refused = co_await us.host.dial(wrong);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), Errc::permission_denied) << refused.error().message();

        // Dialling the same address with the right id also shows that the refused attempt left
        // neither side unusable.
        auto peer = co_await us.host.dial(*js_addr);
        CO_ASSERT_OK(peer);
        EXPECT_EQ(*peer, *js_id);

        co_await check_we_identified_js(us, *js_id);
        co_await check_js_identified_us(**js, us);

        std::function<bool(const PingResult&)> our_ping_wanted = [&](const PingResult& p) {
          return p.peer == *js_id && p.rtt.has_value();
        };
        auto our_ping = co_await us.wait_for<PingResult>(our_ping_wanted);
        EXPECT_TRUE(our_ping.has_value());
        (*js)->send({{"cmd", "ping"}, {"addr", "/p2p/" + us.host.local_peer_id().to_string()}});
        // The address sent with this command holds just our peer id, without IP or port, so the
        // ping relies on what the JavaScript peer already knows about us, such as the open
        // connection.
        auto pinged = co_await (*js)->next("ping");
        EXPECT_TRUE(pinged) << pinged.error().message();

        co_await echo_through_js(us, *js_id);
        // Runs on the connection that echo_through_js has just used, so it also shows that a
        // finished stream leaves the connection usable.
        co_await request_through_js(us, *js_id);

        co_await us.host.shutdown();
      }(),
      60s);
}

}  // namespace
}  // namespace zelk::p2p
