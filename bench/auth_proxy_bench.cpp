// Requests per second and p99 latency through a credential proxy beside the same requests
// sent straight to the (in-process, loopback) upstream; and through a proxy whose usage file
// already records 100,000 requests of the last day (the tally is walked and the file rewritten
// whole after every request).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/auth_proxy_pool.h"
#include "http/client.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = zelk::http;
using Clock = std::chrono::steady_clock;

// The number of worker coroutines in a batch; they share its 400 requests, about 50 each.
constexpr int kConcurrency = 8;
constexpr int kPerBatch = 400;

// An io_context run by a few threads for the life of the object.
struct Runtime {
  explicit Runtime(int threads) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  // The threads must be joined before the vector is destroyed, as destroying a joinable
  // std::thread ends the program. stop makes run return even while a server coroutine is still
  // waiting for connections.
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  // Members are built in this order: io must exist before the guard that refers to it, and the
  // guard before the threads, which would otherwise find no work and leave run.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> pool;
};

// The fake provider: chat completions with a usage member, on 127.0.0.1.
struct Upstream {
  Upstream() : rt(2) {
    http::Router r;
    r.post("/v1/chat/completions", [](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::json(
          200,
          R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":5,"completion_tokens":3}})");
    });
    server = std::make_shared<http::Server>(std::move(r));
    // This constructor opens, binds and listens in one step. The port is read before the acceptor
    // moves into the coroutine below.
    asio::ip::tcp::acceptor acceptor(rt.io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(
        rt.io,
        [s = server, a = std::move(acceptor)]() mutable -> asio::awaitable<void> {
          auto serving = s->serve(std::move(a));
          (void)co_await std::move(serving);
        },
        asio::detached);
  }
  // Runs before the members are destroyed, so the runtime's threads are still there to carry out
  // the shutdown.
  ~Upstream() { server->shutdown(std::chrono::milliseconds(100)); }
  Runtime rt;
  std::shared_ptr<http::Server> server;
  unsigned short port = 0;
};

// A HOME with providers.json naming the upstream, a key file, and optionally a usage file.
struct Home {
  // The count of recorded requests is part of the directory, the provider id and the usage file
  // name, so the runs with 0 and 100,000 keep separate state.
  Home(unsigned short upstream_port, std::size_t recorded) {
    dir = fs::temp_directory_path() /
          ("zelk-proxy-bench-" + std::to_string(::getpid()) + "-" + std::to_string(recorded));
    fs::create_directories(dir / ".zelk" / "auth-proxy");
    std::ofstream(dir / ".zelk" / "providers.json")
        << R"([{"id":"bench)" << recorded << R"(","display":"B","upstream":"http://127.0.0.1:)"
        << upstream_port << R"(","wire_format":"openai","key_filename":"bench-key.json"}])";
    std::ofstream(dir / ".zelk" / "auth-proxy" / "bench-key.json") << R"({"accessToken":"owner"})";
    if (recorded > 0) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      std::ofstream f(dir / ".zelk" / "auth-proxy" /
                      ("usage-bench" + std::to_string(recorded) + ".json"));
      f << "{\"requests\":[";
      // Times start an hour ago and go up by 1 ms: with 100,000 entries the last is 3,500,001 ms
      // old. The modulo keeps larger counts at least ten minutes in the past.
      for (std::size_t i = 0; i < recorded; ++i)
        f << (i ? "," : "") << now - 3'600'000 + static_cast<std::int64_t>(i % 3'000'000);
      f << "],\"tokens\":{}}";
    }
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~Home() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Sends `total` POSTs with `kConcurrency` in flight; the latency of each.
std::vector<double> run_batch(asio::io_context& io, const http::Client& client,
                              const std::string& url, const std::string& token, int total) {
  // Sized in advance so that each request writes its own slot and the workers need no lock.
  std::vector<double> lat(total);
  std::atomic<int> next{0};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < kConcurrency; ++w)
    workers.push_back(asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Each worker takes the next free number when its last request is done, so a slow
          // request does not hold up the others and no number is sent twice.
          for (int i = next++; i < total; i = next++) {
            http::Request req = http::client_request(
                "POST", url, {}, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
            req.headers.set("content-type", "application/json");
            req.headers.set("authorization", "Bearer " + token);
            // The clock starts after the request is built, so only sending and receiving are
            // timed.
            auto t0 = Clock::now();
            auto sending = client.send(std::move(req));
            auto res = co_await std::move(sending);
            if (!res || res->status != 200) throw std::runtime_error("request failed");
            lat[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          }
        },
        asio::use_future));
  // Waits for the workers and rethrows the exception of a failed request.
  for (auto& f : workers) f.get();
  return lat;
}

// Sorts the caller's vector in place and needs at least one sample. seconds is the summed time of
// the batches, not of the set-up.
void report(benchmark::State& state, std::vector<double>& all, double seconds) {
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_ms"] = all[all.size() / 2];
  // With 2,000 samples the index is 1980; the min keeps it within the vector.
  state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// Runs the same batches against either address. The order of the locals matters: Home writes the
// upstream's port into providers.json, and the upstream is destroyed last.
void measure(benchmark::State& state, bool through_proxy, std::size_t recorded) {
  Upstream upstream;
  Home home(upstream.port, recorded);
  Runtime proxy_rt(2);
  Runtime client_rt(2);
  auto client = http::Client::create({}).value();
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.port) + "/v1/chat/completions";
  std::string token = "owner";
  auto pool = std::make_shared<zelk::cli::auth_proxy_pool::AuthProxyPool>();
  if (through_proxy) {
    // The id has to match the one Home wrote, such as bench100000.
    auto h = pool->ensure_on(proxy_rt.io.get_executor(), "bench" + std::to_string(recorded),
                             std::nullopt);
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return;
    }
    // Only the address and the token change, so both paths are driven by the same client code.
    url = h->base_url + "/v1/chat/completions";
    token = h->token;
  }
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto lat = run_batch(client_rt.io, client, url, token, kPerBatch);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    all.insert(all.end(), lat.begin(), lat.end());
  }
  report(state, all, seconds);
  // Shuts the proxies down while proxy_rt's threads still run; that runtime is destroyed when this
  // function returns.
  pool->shutdown_all();
}

void BM_StraightToUpstream(benchmark::State& state) {
  measure(state, false, 0);
}
void BM_ThroughProxy(benchmark::State& state) {
  measure(state, true, 0);
}
void BM_ThroughProxyWith100kRecorded(benchmark::State& state) {
  measure(state, true, 100'000);
}

BENCHMARK(BM_StraightToUpstream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ThroughProxy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Two batches give 800 samples, against 2,000 for the others. A fixed count also means the usage
// file is built once, with no trial runs to find an iteration count.
BENCHMARK(BM_ThroughProxyWith100kRecorded)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
