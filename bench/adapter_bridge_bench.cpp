// The bridge proxy beside a straight request to the same upstream (a 1 KB round trip, a
// 100 MB streamed response), and one adapter call (proxy start, spawn of `true`, proxy stop)
// beside a bare spawn of `true`.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter_bridge/adapter.h"
#include "adapter_bridge/proxy.h"
#include "core/process.h"
#include "http/client.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace ab = zelk::adapter_bridge;
using namespace zelk;

// Measures HTTP round trips and process spawns, each paired with a baseline so that the gap
// between the two is the cost of the layer in between. The upstream and each proxy run their event
// loops on background threads, while the benchmark thread issues blocking requests. One upstream
// serves the whole process and is built on first use; the small and the streamed runs each hold
// their own proxy in front of it. The spawn pair uses neither and does its work inside the timed
// loop.
constexpr std::size_t kBig = 100 * 1024 * 1024;

// Members initialise in this order: the thread comes last because it calls io.run() at once, and
// the guard comes before it because run() would return as soon as it found no work.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // The join must come before the members are destroyed, since the thread is still inside
    // io.run() until stop() takes effect.
    guard.reset();
    io.stop();
    thread.join();
  }
};

// An upstream of our own server layer: /v1/small answers 1 KB, /v1/big streams 100 MB.
struct Upstream {
  Loop loop;
  std::shared_ptr<http::Server> server;
  unsigned short port = 0;
  Upstream() {
    http::Router r;
    r.get("/v1/small", [](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::string(1024, 's'));
    });
    r.get("/v1/big", [](http::Request) -> asio::awaitable<http::Response> {
      // The body is pulled after this handler has returned, so the count lives on the heap, owned
      // by the callback. Each request gets its own.
      auto left = std::make_shared<std::size_t>(kBig);
      http::Response res(200);
      res.stream = http::body_from([left]() -> asio::awaitable<Result<std::optional<std::string>>> {
        if (*left == 0) co_return std::optional<std::string>();
        // Taking the smaller value keeps the unsigned count from wrapping below zero. 104857600
        // bytes in pieces of 262144 make 400 full pieces, and the 401st pull returns the empty
        // optional.
        const std::size_t n = std::min<std::size_t>(*left, 256 * 1024);
        *left -= n;
        co_return std::optional<std::string>(std::string(n, 'b'));
      });
      co_return res;
    });
    server = std::make_shared<http::Server>(std::move(r));
    // Port 0 lets the system pick a free port. The real number must be read before the acceptor is
    // moved into serve().
    asio::ip::tcp::acceptor acc(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    asio::co_spawn(loop.io, server->serve(std::move(acc)), asio::detached);
  }
  ~Upstream() { server->shutdown(std::chrono::milliseconds(100)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
};

Upstream& upstream() {
  static Upstream u;
  return u;
}

struct Proxied {
  Loop loop;
  std::optional<ab::proxy::BridgeProxy> proxy;
  Proxied() {
    ::setenv("ZELK_BENCH_SECRET", "sk-bench", 1);
    // Calling upstream() here completes its static before this object's, so at exit the upstream
    // is destroyed after the proxy.
    auto started = ab::proxy::BridgeProxy::start(
        {upstream().base(), "X", "ZELK_BENCH_SECRET", ab::proxy::AuthStyle::bearer},
        loop.io.get_executor());
    proxy.emplace(std::move(*started));
  }
  ~Proxied() {
    asio::post(loop.io, [this] { proxy->stop(); });
  }
};

void round_trip(benchmark::State& state, bool through_proxy) {
  // Built before the timed loop, and for the direct run too, so start-up is not measured.
  static Proxied proxied;
  const std::string url = (through_proxy ? proxied.proxy->url() : upstream().base()) + "/small";
  http::Client client;
  for (auto _ : state) {
    auto res = client.get_blocking(url);
    if (!res || res->body.size() != 1024) state.SkipWithError("request failed");
  }
}
void BM_RoundTrip1KB_Direct(benchmark::State& s) {
  round_trip(s, false);
}
void BM_RoundTrip1KB_Proxy(benchmark::State& s) {
  round_trip(s, true);
}

void streamed(benchmark::State& state, bool through_proxy) {
  static Proxied proxied;
  const std::string url = (through_proxy ? proxied.proxy->url() : upstream().base()) + "/big";
  http::Client client;
  for (auto _ : state) {
    std::size_t got = 0;
    auto res =
        client.stream_blocking(http::client_request("GET", url), [&](std::string_view piece) {
          got += piece.size();
          return true;
        });
    // The byte total catches a stream that ended early, which would otherwise pass for a fast one.
    if (!res || got != kBig) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
void BM_Stream100MB_Direct(benchmark::State& s) {
  streamed(s, false);
}
void BM_Stream100MB_Proxy(benchmark::State& s) {
  streamed(s, true);
}

void BM_AdapterCallOfTrue(benchmark::State& state) {
  ::setenv("ZELK_BENCH_SECRET", "sk-bench", 1);
  zelk::sandbox::SandboxPolicy policy;
  for (auto _ : state) {
    asio::io_context io;
    auto call = [](zelk::sandbox::SandboxPolicy policy) -> asio::awaitable<bool> {
      auto running = ab::run_subprocess(
          {"http://127.0.0.1:9", "X", "ZELK_BENCH_SECRET", ab::proxy::AuthStyle::bearer},
          "/bin/true", {}, "p", std::move(policy), ab::StdinMode::prompt_arg,
          ab::OutputMode::text_lines);
      auto done = co_await std::move(running);
      co_return done.has_value();
    };
    // The policy is copied for each call because the coroutine moves its own copy away. io.run()
    // then drives the call on this thread and returns once no work is left, so get() finds the
    // result ready.
    auto fut = asio::co_spawn(io, call(policy), asio::use_future);
    io.run();
    if (!fut.get()) state.SkipWithError("call failed");
  }
}

void BM_BareSpawnOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    core::process::SpawnOptions o;
    o.program = "/bin/true";
    auto child = core::process::Process::spawn(o);
    if (!child) state.SkipWithError("spawn failed");
    child->wait();
  }
}

// Wall time is used because much of the work happens on other threads or in a child process, which
// this thread's CPU time would miss.
BENCHMARK(BM_RoundTrip1KB_Direct)->UseRealTime();
BENCHMARK(BM_RoundTrip1KB_Proxy)->UseRealTime();
BENCHMARK(BM_Stream100MB_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream100MB_Proxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdapterCallOfTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnOfTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
