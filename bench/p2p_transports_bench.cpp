// The transports beside TCP on the same loopback: bulk throughput over one stream and the
// round trip of a 32-byte ping, over plain TCP hosts (the baseline), WebSocket hosts, and a
// relay circuit (caller -> relay -> callee, each host on its own thread and io_context).
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/host.h"
#include "p2p/ping.h"
#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p/websocket/transport.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kTransfer = 32 * 1024 * 1024;
constexpr const char* kSink = "/bench/sink/1.0.0";
constexpr int kPingBatch = 200;

enum Kind { kTcp = 0, kWebSocket = 1, kCircuit = 2 };
const char* kind_name(int k) {
  return k == kTcp ? "tcp" : k == kWebSocket ? "ws" : "relay-circuit";
}

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto run(F make) {
    return asio::co_spawn(io, make(), asio::use_future).get();
  }
};

asio::awaitable<void> drain(p2p::Host h) {
  for (;;) {
    auto ev = co_await h.next_event();
    if (!ev) co_return;
  }
}

asio::awaitable<void> sink(net::ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (r.ec || r.bytes == 0) break;
  }
  std::uint8_t done = 1;
  co_await net::write_all(s, std::span(&done, 1));
  co_await s.shutdown_write();
}

asio::awaitable<void> pour(net::ByteStream& s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += buf.size()) co_await net::write_all(s, buf);
  co_await s.shutdown_write();
  std::uint8_t done = 0;
  co_await p2p::detail::read_exact(s, std::span(&done, 1));
}

// A node: a host with the relay client and the WebSocket transport, and optionally the
// relay server, living on its own loop.
struct Node {
  Loop loop;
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
      host->set_stream_handler(kSink, [](p2p::IncomingStream in) -> asio::awaitable<void> {
        co_await sink(*in.stream);
      });
      asio::co_spawn(loop.io, drain(*host), asio::detached);
      co_return;
    });
  }
  ~Node() {
    loop.run([&]() -> asio::awaitable<void> {
      co_await host->shutdown();
      server.reset();
      client.reset();
    });
  }
  p2p::Multiaddr listen(const std::string& addr) {
    return loop.run([&]() -> asio::awaitable<p2p::Multiaddr> {
      auto a = co_await host->listen(*p2p::Multiaddr::parse(addr));
      if (!a) throw std::runtime_error(a.error().message());
      co_return a->front();
    });
  }
};

// A caller and a callee joined over one kind of transport.
struct Link {
  std::unique_ptr<Node> relay;
  Node callee{false}, caller{false};
  p2p::Multiaddr target;

  explicit Link(int kind) {
    if (kind == kCircuit) {
      relay = std::make_unique<Node>(true);
      auto raddr = relay->listen("/ip4/127.0.0.1/tcp/0");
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
      co_await pour(*s, kTransfer);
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
  double rtt_seconds = 0;
  for (auto _ : state) {
    double seconds = link.caller.loop.run([&]() -> asio::awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPingBatch; ++i) {
        auto rtt = co_await p2p::ping::ping_once(*stream);
        if (!rtt) throw std::runtime_error(rtt.error().message());
      }
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    rtt_seconds += seconds;
  }
  state.SetLabel(kind_name(kind));
  state.counters["rtt_us"] =
      1e6 * rtt_seconds / (static_cast<double>(state.iterations()) * kPingBatch);
  link.caller.loop.run([&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  });
}

}  // namespace

BENCHMARK(BM_TransportThroughput)
    ->Arg(kTcp)
    ->Arg(kWebSocket)
    ->Arg(kCircuit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_TransportPingRtt)
    ->Arg(kTcp)
    ->Arg(kWebSocket)
    ->Arg(kCircuit)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

BENCHMARK_MAIN();
