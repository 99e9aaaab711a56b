// The transports beside TCP on the same loopback: bulk throughput over one stream and the
// round trip of a 32-byte ping, over plain TCP hosts (the baseline), WebSocket hosts, and a
// relay circuit (caller -> relay -> callee, each host on its own thread and io_context).
#include <boost/asio/detached.hpp>

#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p/websocket/transport.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using namespace std::chrono_literals;
using bench::Loop;

// Each benchmark builds a Link, which starts its Nodes, makes the callee listen and dials it from
// the caller before any timing begins. Work on a host goes through Loop::run of the node that owns
// it: the coroutine runs on that node's thread while the calling thread blocks, which is why the
// lambdas can capture locals by reference. The throughput benchmark opens a new stream per
// iteration, and the ping benchmark keeps one stream for its whole run. Streams are released on
// the caller's loop before the Link goes away.
constexpr std::size_t kTransfer = 32 * 1024 * 1024;
constexpr const char* kSink = "/bench/sink/1.0.0";

enum Kind { kTcp = 0, kWebSocket = 1, kCircuit = 2 };
// Values other than 0 and 1 fall through to the circuit label, matching the numbers passed with
// Arg below.
const char* kind_name(int k) {
  return k == kTcp ? "tcp" : k == kWebSocket ? "ws" : "relay-circuit";
}

// A node: a host with the relay client and the WebSocket transport, and optionally the
// relay server, living on its own loop.
struct Node {
  // Declared first, so it is destroyed last: the io_context and its thread outlive the objects
  // built on them.
  Loop loop;
  // The members are optional because they are built inside a coroutine on the loop's thread, after
  // that thread has started.
  std::optional<p2p::Host> host;
  std::optional<p2p::relay::Client> client;
  std::optional<p2p::relay::Server> server;
  std::optional<p2p::ping::Behaviour> ping;

  explicit Node(bool relay_server) {
    loop.run([&]() -> asio::awaitable<void> {
      host.emplace(loop.io.get_executor(), p2p::HostConfig{});
      client.emplace(*host);
      ping.emplace(*host, p2p::ping::Config{1h, 20s});
      if (relay_server) server.emplace(*host);
      if (auto ws = p2p::websocket::make_transport(loop.io.get_executor()))
        host->add_transport(*ws);
      // The sink reads to the end of the stream and then sends the single byte that bench::pour
      // waits for.
      host->set_stream_handler(kSink, [](p2p::IncomingStream in) -> asio::awaitable<void> {
        co_await bench::sink(*in.stream);
      });
      asio::co_spawn(loop.io, bench::drain(*host), asio::detached);
      co_return;
    });
  }
  ~Node() {
    loop.run([&]() -> asio::awaitable<void> {
      // The host shuts down while its relay parts still exist; they are then released on the
      // loop's own thread.
      co_await host->shutdown();
      server.reset();
      client.reset();
    });
  }
  p2p::Multiaddr listen(const std::string& addr) {
    return loop.run([&]() -> asio::awaitable<p2p::Multiaddr> {
      // Port 0 lets the system choose a port, so callers must use the returned address and not the
      // one they passed in.
      auto a = co_await host->listen(*p2p::Multiaddr::parse(addr));
      if (!a) throw std::runtime_error(a.error().message());
      co_return a->front();
    });
  }
};

// A caller and a callee joined over one kind of transport.
struct Link {
  // Declared before the two ends, so it is destroyed after them and a circuit's relay is still up
  // while they shut down.
  std::unique_ptr<Node> relay;
  Node callee{false}, caller{false};
  p2p::Multiaddr target;

  explicit Link(int kind) {
    if (kind == kCircuit) {
      relay = std::make_unique<Node>(true);
      auto raddr = relay->listen("/ip4/127.0.0.1/tcp/0");
      // Gives the relay's own address followed by its peer id and the circuit marker; listening on
      // that makes the callee reachable through the relay.
      raddr.push_p2p(relay->host->local_peer_id()).push(p2p::Protocol::p2p_circuit);
      target = callee.listen(raddr.to_string());
    } else {
      target = callee.listen(kind == kTcp ? "/ip4/127.0.0.1/tcp/0" : "/ip4/127.0.0.1/tcp/0/ws");
    }
    target.push_p2p(callee.host->local_peer_id());
    caller.loop.run([&]() -> asio::awaitable<void> {
      auto peer = co_await caller.host->dial(target);
      if (!peer) throw std::runtime_error(peer.error().message());
    });
  }

  std::unique_ptr<net::ByteStream> open(const char* protocol) {
    return caller.loop.run([&]() -> asio::awaitable<std::unique_ptr<net::ByteStream>> {
      std::vector<std::string> protos{protocol};
      auto s = co_await caller.host->open_stream(callee.host->local_peer_id(), protos);
      if (!s) throw std::runtime_error(s.error().message());
      co_return std::move(s->stream);
    });
  }
};

void BM_TransportThroughput(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Link link(kind);
  for (auto _ : state) {
    auto s = link.open(kSink);
    link.caller.loop.run([&]() -> asio::awaitable<void> {
      // 32 MiB goes out as 128 writes of 256 KiB. Because pour returns after the sink's answer,
      // the time covers delivery to the callee and not just filling local buffers.
      co_await bench::pour(*s, kTransfer);
      s.reset();
    });
  }
  state.SetLabel(kind_name(kind));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_TransportPingRtt(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Link link(kind);
  auto stream = link.open(p2p::ping::kProtocolId.data());
  bench::time_round_trips(state, link.caller.loop, [&] { return bench::ping_round_trip(*stream); });
  state.SetLabel(kind_name(kind));
  link.caller.loop.run([&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  });
}

}  // namespace

// Real time is needed because the transfer runs on the loop threads while the benchmark thread
// mostly sleeps.
BENCHMARK(BM_TransportThroughput)
    ->Arg(kTcp)
    ->Arg(kWebSocket)
    ->Arg(kCircuit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// The reported time is for a batch of 200 pings: a batch of 10 ms shows as 10000 us, with rtt_us
// at 50.
BENCHMARK(BM_TransportPingRtt)
    ->Arg(kTcp)
    ->Arg(kWebSocket)
    ->Arg(kCircuit)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

BENCHMARK_MAIN();
