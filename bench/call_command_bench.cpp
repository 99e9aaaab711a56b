// `zelk call` as the user runs it: a whole process (start, probe, POST /call, print) against
// daemon A calling B's echo cap, beside the same call made by POST /call straight to A, in one
// run over the same pair of daemons, and beside the start of a process that does nothing
// (`true`), the floor of any process on this machine. Goal: the whole process under 10 ms at
// the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/daemon_support.h"
#include "http/client.h"
#include "support/process.h"

namespace {

using zelk::daemon_test::Daemon;

// B serves many calls a second from A: its per-peer rate limit (20 a second by default) is
// lifted so that the loop measures the call, not the limiter's refusals.
struct Pair {
  Daemon b{{}, {"ZELK_RATE_LIMIT_PER_SEC=0"}};
  Daemon a;
  std::string peer;
  Pair() : peer(b.dial_addr()) {}
};

// The median of the per-call times, in milliseconds, as a counter of the run.
void report_p50(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

// Made on first use and destroyed at exit, which stops both daemons.
Pair& pair() {
  static Pair p;
  return p;
}

// The program is started straight from here with the environment of the tests (run_zelk
// would start it through env(1) and timeout(1): two more processes, about twice the floor).
// --timeout bounds a call that would hang; it changes nothing in a call that answers.
void BM_WholeProcessCall(benchmark::State& state) {
  Pair& p = pair();
  const std::vector<std::string> args{
      "call",    "--api=" + p.a.url(""), "--peer",    p.peer, "--cap", "echo",
      "--input", R"({"n":1})",           "--timeout", "60"};
  const std::vector<std::string> env = zelk::daemon_test::base_env(p.a.home());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = zelk::test::run_process(ZELK_BINARY, args, env);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                     .count());
    if (r.exit_code != 0) {
      state.SkipWithError(("zelk call failed: " + r.err).c_str());
      break;
    }
  }
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_WholeProcessCall)->Unit(benchmark::kMillisecond)->Iterations(50);

// The floor: a process that starts and ends, run the same way.
void BM_TrueProcess(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = zelk::test::run_process("/bin/true", {});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                     .count());
    if (r.exit_code != 0) {
      state.SkipWithError("true failed");
      break;
    }
  }
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_InDaemonCall(benchmark::State& state) {
  Pair& p = pair();
  zelk::http::Client client;
  const std::string body = R"({"peer":")" + p.peer + R"(","capability":"echo","input":{"n":1}})";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = client.post_blocking(p.a.url("/call"), body, "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                     .count());
    if (!r || r->status != 200) {
      state.SkipWithError("POST /call failed");
      break;
    }
  }
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_InDaemonCall)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
