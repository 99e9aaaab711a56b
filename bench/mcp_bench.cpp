// The agent SDK and the MCP server from outside: POST /call to a cap that an SDK process
// serves over the registration socket, beside the daemon's built-in echo cap in the same run
// (latency percentiles and calls per second with 64 calls in flight), and `zelk mcp` from its
// spawn to its answer to initialize.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "http/client.h"
#include "sdk/lib.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using zelk::daemon_test::Daemon;

// Two daemons and an SDK handler are set up once and shared by the call benchmarks: one daemon
// serves the caps, the other passes calls on to it. The handler and the HTTP client's coroutines
// run on the fixture's io_context, which four threads drive. run_calls() spreads a batch of calls
// over concurrent coroutines and hands back their latencies, from which BM_CallAt64InFlight makes
// its counters, once for each cap. The spawn benchmark stands apart and starts a new process in
// each iteration.
struct Fixture {
  // The guard keeps the four threads inside run() until the first coroutine arrives.
  Fixture() : work(asio::make_work_guard(io)) {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    // The inbound limits (20 calls a second and 5 at once per peer) would refuse most calls.
    serving = std::make_unique<Daemon>(
        std::vector<std::string>{},
        std::vector<std::string>{"ZELK_RATE_LIMIT_PER_SEC=1000000", "ZELK_MAX_CONCURRENT_TASKS=256",
                                 "ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT=256"});
    caller = std::make_unique<Daemon>();
    ::setenv("HOME", serving->home().c_str(), 1);
    const std::string url = "ws://127.0.0.1:" + std::to_string(serving->api_port()) + "/register";
    handle = zelk::sdk::supervise(
        io.get_executor(), "sdk-echo", "SDK echo", {},
        zelk::sdk::make_handler([](json input) -> asio::awaitable<zelk::Result<json>> {
          co_return json{{"echo", input}};
        }),
        url);
    // Registration runs in the background, so the constructor polls the daemon's capability list
    // until the cap shows up, for at most 15 seconds.
    zelk::daemon_test::wait_until(
        [&] {
          return zelk::daemon_test::curl({serving->url("/capabilities")}).out.find("sdk-echo") !=
                 std::string::npos;
        },
        std::chrono::seconds(15));
    peer = serving->dial_addr();
  }
  ~Fixture() {
    // The supervisor is told to stop before its daemon goes away. After that io.stop() makes run()
    // return even with operations still pending, which dropping the guard alone would not do, and
    // the threads can be joined.
    handle.stop->store(true);
    caller.reset();
    serving.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Declared ahead of work, whose initializer uses it; members are initialized in order of
  // declaration.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::unique_ptr<Daemon> serving, caller;
  zelk::sdk::SuperviseHandle handle;
  std::string peer;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// `total` calls of the cap through the caller daemon's /call, `in_flight` at a time; the
// latency of each in milliseconds.
std::vector<double> run_calls(const std::string& cap, int total, int in_flight) {
  // in_flight must be at least 1: the last worker to finish fulfils the promise, and with no
  // workers the wait below would never end.
  auto& f = fixture();
  zelk::http::Client client;
  const std::string url = f.caller->url("/call");
  const std::string body =
      json{{"peer", f.peer}, {"capability", cap}, {"input", {{"n", 1}}}}.dump();
  // One slot per call. Each index goes to a single worker, so the slots need no lock.
  std::vector<double> latencies(total);
  std::atomic<int> next{0};
  std::promise<void> done;
  std::atomic<int> workers{in_flight};
  auto worker = [&]() -> asio::awaitable<void> {
    // With 640 calls and 64 workers, the first round takes 0 to 63 and whichever worker is free
    // next takes 64. Each worker stops on its first index past the end, leaving next at 704.
    for (int i; (i = next.fetch_add(1)) < total;) {
      const auto t0 = std::chrono::steady_clock::now();
      auto posting = client.post(url, body, "application/json");
      auto res = co_await std::move(posting);
      latencies[i] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!res || res->status != 200) {
        // No measured latency can be negative, so -1 marks a failed call for the caller to count.
        latencies[i] = -1;
        // Static, so one message is printed for the whole process, however many calls fail.
        static std::atomic<bool> shown{false};
        if (!shown.exchange(true))
          std::fprintf(stderr, "first failed call: %s\n",
                       res ? (std::to_string(res->status) + " " + res->body.substr(0, 300)).c_str()
                           : res.error().message().c_str());
      }
    }
    if (workers.fetch_sub(1) == 1) done.set_value();
  };
  for (int w = 0; w < in_flight; ++w) asio::co_spawn(f.io, worker(), asio::detached);
  // The workers refer to this function's locals and to the lambda itself, so it must not return
  // before they are finished.
  done.get_future().wait();
  return latencies;
}

void BM_CallAt64InFlight(benchmark::State& state, const std::string& cap) {
  constexpr int kCalls = 640;
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto lat = run_calls(cap, kCalls, 64);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    all.insert(all.end(), lat.begin(), lat.end());
  }
  // Exact comparison works here because the marker is stored as it is, never computed.
  const auto failed = std::count(all.begin(), all.end(), -1.0);
  std::sort(all.begin(), all.end());
  // The index is rounded down: three iterations of 640 calls give 1,920 samples, so p50 is element
  // 959 and p99 is element 1899.
  auto pct = [&](double p) { return all.empty() ? 0 : all[std::size_t(p * (all.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["calls_per_s"] = double(all.size()) / seconds;
  state.counters["failed"] = double(failed);
}
// The same function is registered once per cap, with the built-in echo as the baseline for the
// SDK's.
BENCHMARK_CAPTURE(BM_CallAt64InFlight, builtin_echo, std::string("echo"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallAt64InFlight, sdk_served, std::string("sdk-echo"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Spawn of `zelk mcp` to its answer to initialize (one request line, then end of input).
void BM_McpSpawnToInitialize(benchmark::State& state) {
  zelk::test::TempDir home;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // With sh -c, the arguments after the script become $0 and $1, here the binary and the home
    // directory, so their paths need no quoting inside the script. The measured time includes the
    // start of the shell.
    auto out = zelk::test::run_process(
        "/bin/sh", {"-c",
                    "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' | HOME=\"$1\" "
                    "\"$0\" mcp --api http://127.0.0.1:9",
                    ZELK_BINARY, home.path().string()});
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // An initialize result carries protocolVersion, so its absence means the process gave no
    // usable answer and the run is reported as an error.
    if (out.out.find("protocolVersion") == std::string::npos) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_McpSpawnToInitialize)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
