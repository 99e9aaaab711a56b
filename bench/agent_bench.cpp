// Round trip of an echo call between two agent nodes on loopback (the whole serving runtime:
// admission, handler, checks, session, statistics), against the same exchange as a bare
// request-response of the peer-to-peer stack (one CBOR request and response per stream, the
// same messages, no runtime). Sequential and with 64 calls in flight; p50 and p99 per call.
// Each node runs on its own thread and io_context, as two processes would.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>

#include <pthread.h>
#include <time.h>

#include <boost/asio/detached.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "agent/remote_call.h"
#include "p2p/raw_streams.h"
#include "protocol/exchange.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using Clock = std::chrono::steady_clock;
using bench::Loop;

constexpr int kCalls = 10'000;
constexpr const char* kBareProtocol = "/bench/agent/1.0.0";

// CPU time a loop's thread has used so far, in microseconds.
double thread_cpu_us(Loop& loop) {
  clockid_t id;
  timespec ts{};
  if (::pthread_getcpuclockid(loop.thread.native_handle(), &id) != 0 ||
      ::clock_gettime(id, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU per call of each side's thread: the figure that says which side saturates first, and
// one that a loaded machine disturbs less than the rates.
struct ThreadCpu {
  Loop& server;
  Loop& client;
  double server0 = thread_cpu_us(server), client0 = thread_cpu_us(client);
  void report(benchmark::State& state, std::size_t calls) const {
    const auto n = static_cast<double>(calls);
    state.counters["server_cpu_us"] = (thread_cpu_us(server) - server0) / n;
    state.counters["client_cpu_us"] = (thread_cpu_us(client) - client0) / n;
  }
};

void report(benchmark::State& state, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["calls_per_s"] = static_cast<double>(us.size()) / seconds;
}

template <class Call>
asio::awaitable<void> worker(std::atomic<int>* left, std::vector<double>* us, Call* call) {
  while (left->fetch_sub(1) > 0) {
    const auto t0 = Clock::now();
    co_await (*call)();
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// `workers` coroutines share kCalls calls; each call's latency in microseconds.
template <class Call>
std::vector<double> drive(Loop& loop, int workers, Call call) {
  std::vector<double> us;
  us.reserve(kCalls);
  std::atomic<int> left{kCalls};
  std::vector<std::future<void>> done;
  for (int i = 0; i < workers; ++i)
    done.push_back(asio::co_spawn(loop.io, worker(&left, &us, &call), asio::use_future));
  for (auto& f : done) f.get();
  return us;
}

struct Nodes {
  std::filesystem::path home = std::filesystem::temp_directory_path() / "zelk-agent-bench";
  Loop server_loop, client_loop;
  std::optional<agent::node::AgentNode> server, client;

  Nodes() {
    // Named so that a profile tells the serving node's thread from the calling node's.
    ::pthread_setname_np(server_loop.thread.native_handle(), "agent-server");
    ::pthread_setname_np(client_loop.thread.native_handle(), "agent-client");
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZELK_RATE_LIMIT_PER_SEC", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", "0", 1);
    server.emplace(start(server_loop, {}));
    server->state()->caps.register_capability(
        std::make_shared<agent::capability::EchoCapability>());
    auto addrs = server_loop.run([&]() { return server->state()->transport->get_listen_addrs(); });
    auto addr = *p2p::Multiaddr::parse(addrs->at(0).to_string() + "/p2p/" +
                                       server->state()->local_peer_text);
    client.emplace(start(client_loop, {addr}));
  }
  ~Nodes() {
    client_loop.run([&]() { return agent::node::AgentNode::shutdown(std::move(*client)); });
    server_loop.run([&]() { return agent::node::AgentNode::shutdown(std::move(*server)); });
    std::filesystem::remove_all(home);
  }
  static agent::node::AgentNode start(Loop& loop, std::vector<p2p::Multiaddr> bootstrap) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.enable_relay_client = false;
    auto r = loop.run([&]() {
      return agent::node::AgentNode::start(loop.io.get_executor(), cfg, std::nullopt, false);
    });
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  asio::awaitable<void> echo() {
    nlohmann::json input = {{"text", "ping"}};
    auto calling = agent::remote_call::call_remote(client->state(), server->state()->local_peer_id,
                                                   "echo", std::move(input), std::nullopt);
    auto out = co_await std::move(calling);
    if (!out) throw std::runtime_error(out.error().message());
  }
};

void BM_AgentEchoCall(benchmark::State& state) {
  Nodes nodes;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const ThreadCpu cpu{nodes.server_loop, nodes.client_loop};
    auto us =
        drive(nodes.client_loop, static_cast<int>(state.range(0)), [&] { return nodes.echo(); });
    cpu.report(state, us.size());
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_AgentEchoCall)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same request and answer over the stack alone: a responder that echoes the task's input.
struct BareHosts {
  Loop server_loop, client_loop;
  std::optional<p2p::Host> server, client;
  p2p::PeerId server_id;
  BareHosts() {
    ::pthread_setname_np(server_loop.thread.native_handle(), "bare-server");
    ::pthread_setname_np(client_loop.thread.native_handle(), "bare-client");
    server_loop.run([&]() -> asio::awaitable<void> {
      server.emplace(server_loop.io.get_executor(), p2p::HostConfig{});
      server->set_stream_handler(
          kBareProtocol, [](p2p::IncomingStream in) -> asio::awaitable<void> {
            auto req = co_await protocol::read_message<protocol::AgentRequest>(
                *in.stream, protocol::kRequestLimit);
            if (!req) co_return;
            auto& t = std::get<protocol::TaskRequest>(*req);
            protocol::AgentResponse resp =
                protocol::TaskCompleted{t.task_id, t.input, "ping", std::nullopt, {}};
            co_await protocol::respond(*in.stream, resp);
          });
      auto listen = server->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      auto listening = co_await std::move(listen);
      auto addr = listening->at(0);
      addr.push_p2p(server->local_peer_id());
      server_id = server->local_peer_id();
      asio::co_spawn(server_loop.io, bench::drain(*server), asio::detached);
      client_loop.run([&]() -> asio::awaitable<void> {
        client.emplace(client_loop.io.get_executor(), p2p::HostConfig{});
        asio::co_spawn(client_loop.io, bench::drain(*client), asio::detached);
        auto dialing = client->dial(addr);
        co_await std::move(dialing);
      });
    });
  }
  ~BareHosts() {
    client_loop.run([&]() -> asio::awaitable<void> { co_await client->shutdown(); });
    server_loop.run([&]() -> asio::awaitable<void> { co_await server->shutdown(); });
  }
  asio::awaitable<void> echo() {
    protocol::TaskRequest t;
    t.task_id = "bench";
    t.capability = "echo";
    t.input = {{"text", "ping"}};
    const protocol::AgentRequest req(std::move(t));
    auto opening = p2p::raw_streams::open(*client, server_id, kBareProtocol);
    auto s = co_await std::move(opening);
    if (!s) throw std::runtime_error(s.error().message());
    static constexpr protocol::ProtocolCodec codec{kBareProtocol};
    auto r = co_await protocol::request<protocol::AgentResponse>(**s, codec, req);
    if (!r) throw std::runtime_error(r.error().message());
  }
};

void BM_BareRequestResponse(benchmark::State& state) {
  BareHosts hosts;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const ThreadCpu cpu{hosts.server_loop, hosts.client_loop};
    auto us =
        drive(hosts.client_loop, static_cast<int>(state.range(0)), [&] { return hosts.echo(); });
    cpu.report(state, us.size());
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_BareRequestResponse)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
