// Kademlia and gossipsub over 20 nodes on the loopback, beside the JavaScript implementation
// doing the same in the same run (tests/p2p/js/dht_pubsub_peer.mjs in bench mode).
//
// Both networks: 20 server nodes in a ring with chords (node i dials i+1 and i+5), all
// subscribed to one topic, and an outsider that dials nodes 0 and 10. The outsider is a
// Kademlia client: each round a server puts a fresh record (replicated to the network) and
// the outsider's get of it is timed. The outsider also publishes: the time until the last of
// the 20 subscribers has the message is the delivery latency. All our nodes share one thread,
// as all the JavaScript nodes share one process.
#include <map>

#include <boost/asio/detached.hpp>

#include "p2p/identify.h"
#include "p2p/js_peer.h"
#include "p2p/kad/kademlia.h"
#include "p2p/pubsub/gossipsub.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kad = p2p::kad;
using bench::Loop;
using bench::sleep_for;

constexpr std::size_t kServers = 20;
constexpr const char* kTopic = "/zelk/capability/1.0.0";

struct Node {
  Node(asio::io_context& io, kad::Mode mode)
      : host(io.get_executor(), p2p::HostConfig{}),
        identify(host, p2p::identify::Config{"/zelk/1.0.0", "zelk-bench"}),
        ping(host, p2p::ping::Config{}),
        kad(host, config(mode)),
        gossip(host) {}
  static kad::Config config(kad::Mode mode) {
    kad::Config c;
    c.mode = mode;
    return c;
  }
  p2p::Host host;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  kad::Kademlia kad;
  p2p::pubsub::Gossipsub gossip;
};

// Our network, built once and shared by the benchmarks.
struct OurNet {
  Loop loop;
  std::vector<std::unique_ptr<Node>> servers;
  std::unique_ptr<Node> outsider;
  std::map<std::string, std::vector<Clock::time_point>> arrivals;  // payload -> receipts
  bool ready = false;

  static asio::awaitable<void> record(OurNet* net, Node* n) {
    for (;;) {
      auto ev = co_await n->gossip.next_event();
      if (!ev) co_return;
      if (auto* m = std::get_if<p2p::pubsub::MessageReceived>(&*ev)) {
        std::string id(m->message.data.begin(), m->message.data.end());
        net->arrivals[id].push_back(Clock::now());
      }
    }
  }

  asio::awaitable<void> build() {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(ex.context());
    std::vector<p2p::Multiaddr> addrs;
    const p2p::Multiaddr loopback = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    for (std::size_t i = 0; i < kServers; ++i) {
      servers.push_back(std::make_unique<Node>(io, kad::Mode::server));
      auto l = co_await servers.back()->host.listen(loopback);
      p2p::Multiaddr a = l->at(0);
      addrs.push_back(a.push_p2p(servers.back()->host.local_peer_id()));
    }
    outsider = std::make_unique<Node>(io, kad::Mode::client);
    for (auto* n : {outsider.get()}) asio::co_spawn(io, bench::drain(n->host), asio::detached);
    for (auto& s : servers) {
      asio::co_spawn(io, bench::drain(s->host), asio::detached);
      asio::co_spawn(io, record(this, s.get()), asio::detached);
      s->gossip.subscribe(kTopic);
    }
    for (std::size_t i = 0; i < kServers; ++i)
      for (std::size_t step : {1u, 5u})
        co_await servers[i]->host.dial(addrs[(i + step) % kServers]);
    co_await outsider->host.dial(addrs[0]);
    co_await outsider->host.dial(addrs[kServers / 2]);
    co_await sleep_for(6s);  // routing tables fill; meshes form after the first heartbeats
    ready = true;
  }

  static OurNet& get() {
    static OurNet net;
    if (!net.ready) net.loop.run([&] { return net.build(); });
    return net;
  }
};

void BM_KadGet20Nodes(benchmark::State& state) {
  auto& net = OurNet::get();
  std::size_t round = 0;
  for (auto _ : state) {
    double seconds = net.loop.run([&]() -> asio::awaitable<double> {
      kad::Bytes key;
      std::string k = "zelk:cap:bench:" + std::to_string(round);
      key.assign(k.begin(), k.end());
      kad::Bytes value(200, 0x5a);
      auto put = co_await net.servers[round % kServers]->kad.put_record(key, value);
      if (!put) throw std::runtime_error("put: " + put.error().message());
      auto start = Clock::now();
      auto got = co_await net.outsider->kad.get_record(key);
      auto end = Clock::now();
      if (!got) throw std::runtime_error("get: " + got.error().message());
      co_return std::chrono::duration<double>(end - start).count();
    });
    ++round;
    state.SetIterationTime(seconds);
  }
}

void BM_GossipLatency20Subscribers(benchmark::State& state) {
  auto& net = OurNet::get();
  std::size_t round = 0;
  for (auto _ : state) {
    double seconds = net.loop.run([&]() -> asio::awaitable<double> {
      std::string id = "m-" + std::to_string(round);
      std::vector<std::uint8_t> data(id.begin(), id.end());
      auto start = Clock::now();
      auto r = net.outsider->gossip.publish(kTopic, data);
      if (!r) throw std::runtime_error("publish: " + r.error().message());
      while (net.arrivals[id].size() < kServers) {
        if (Clock::now() - start > 5s) throw std::runtime_error("a subscriber missed a message");
        co_await sleep_for(100us);
      }
      auto& got = net.arrivals[id];
      co_return std::chrono::duration<double>(*std::max_element(got.begin(), got.end()) - start)
          .count();
    });
    ++round;
    state.SetIterationTime(seconds);
  }
}

// The JavaScript network: one process, its figures measured there and reported here.
struct JsNet {
  Loop loop;
  std::unique_ptr<p2p::test::JsPeer> peer;
  std::string error;

  static JsNet& get() {
    static JsNet net;
    if (!net.peer && net.error.empty()) {
      // Where the JavaScript peer's sources are, as the test runner tells the tests.
      ::setenv("ZELK_TEST_DATA", ZELK_TESTS_DIR "/data", 0);
      net.loop.run([&]() -> asio::awaitable<void> {
        std::vector<std::string> script{"dht_pubsub_peer.mjs", "bench", std::to_string(kServers)};
        auto p = p2p::test::JsPeer::start(net.loop.io, std::move(script));
        if (!p) {
          net.error = p.error().message();
          co_return;
        }
        auto ready = co_await (*p)->next("ready", 60s);
        if (!ready) {
          net.error = ready.error().message();
          co_return;
        }
        nlohmann::json setup{{"cmd", "bench-setup"}, {"topic", kTopic}};
        (*p)->send(setup);
        auto set = co_await (*p)->next("bench-ready", 60s);
        if (!set) {
          net.error = set.error().message();
          co_return;
        }
        net.peer = std::move(*p);
      });
    }
    return net;
  }

  // Runs `rounds` rounds of a JavaScript benchmark command; their times in milliseconds.
  std::vector<double> measure(const std::string& cmd, std::size_t rounds) {
    return loop.run([&]() -> asio::awaitable<std::vector<double>> {
      nlohmann::json c{{"cmd", cmd}, {"topic", kTopic}, {"rounds", rounds}};
      peer->send(c);
      auto r = co_await peer->next(cmd, 300s);
      if (!r) throw std::runtime_error(r.error().message());
      co_return (*r)["ms"].get<std::vector<double>>();
    });
  }
};

void run_js(benchmark::State& state, const std::string& cmd) {
  auto& js = JsNet::get();
  if (!js.peer) {
    state.SkipWithError(("javascript network: " + js.error).c_str());
    return;
  }
  std::vector<double> ms;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == ms.size()) {
      ms = js.measure(cmd, 10);
      next = 0;
    }
    state.SetIterationTime(ms[next++] / 1000.0);
  }
}

void BM_JsKadGet20Nodes(benchmark::State& state) {
  run_js(state, "bench-kad-get");
}

void BM_JsGossipLatency20Subscribers(benchmark::State& state) {
  run_js(state, "bench-gossip");
}

}  // namespace

BENCHMARK(BM_KadGet20Nodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_JsKadGet20Nodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_GossipLatency20Subscribers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);
BENCHMARK(BM_JsGossipLatency20Subscribers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

BENCHMARK_MAIN();
