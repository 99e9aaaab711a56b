// `zelk call` as the user runs it: a whole process (start, probe, POST /call, print) against
// daemon A calling B's echo cap, beside the same call made by POST /call straight to A, in one
// run over the same pair of daemons, and beside the start of a process that does nothing
// (`true`), the floor of any process on this machine. Goal: the whole process under 10 ms at
// the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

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

// The context switches of every thread of a process so far (voluntary and not).
double context_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stod(line.substr(line.find(':') + 1));
  }
  return total;
}

// The CPU time (user and system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the children this process has waited for used so far: page faults and CPU seconds.
struct ChildUsage {
  double faults = 0;
  double cpu = 0;
  static ChildUsage now() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {static_cast<double>(u.ru_minflt + u.ru_majflt), secs(u.ru_utime) + secs(u.ru_stime)};
  }
};

// Page faults and CPU milliseconds per run of the processes started since `before` (the
// daemons are not waited for until the end, so only the measured processes count): the page
// faults are the steadiest figure of a process's start on a busy machine.
void report_child_usage(benchmark::State& state, const ChildUsage& before, std::size_t runs) {
  if (runs == 0) return;
  const ChildUsage after = ChildUsage::now();
  const double n = static_cast<double>(runs);
  state.counters["faults"] = (after.faults - before.faults) / n;
  state.counters["cpu_ms"] = (after.cpu - before.cpu) * 1e3 / n;
}

// Made on first use and destroyed at exit, which stops both daemons.
Pair& pair() {
  static Pair p;
  return p;
}

// The program measured: $ZELK_BENCH_PROGRAM when set, else this build's. Runs that compare two
// builds alternate copies of both programs against the same kind of daemons (this build's).
std::string measured_program() {
  const char* chosen = std::getenv("ZELK_BENCH_PROGRAM");
  return chosen && *chosen ? chosen : ZELK_BINARY;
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
  const std::string program = measured_program();
  std::vector<double> ms;
  const ChildUsage before = ChildUsage::now();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = zelk::test::run_process(program, args, env);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                     .count());
    if (r.exit_code != 0) {
      state.SkipWithError(("zelk call failed: " + r.err).c_str());
      break;
    }
  }
  report_child_usage(state, before, ms.size());
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_WholeProcessCall)->Unit(benchmark::kMillisecond)->Iterations(50);

// The floor: a process that starts and ends, run the same way.
void BM_TrueProcess(benchmark::State& state) {
  std::vector<double> ms;
  const ChildUsage before = ChildUsage::now();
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
  report_child_usage(state, before, ms.size());
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_InDaemonCall(benchmark::State& state) {
  Pair& p = pair();
  zelk::http::Client client;
  const std::string body = R"({"peer":")" + p.peer + R"(","capability":"echo","input":{"n":1}})";
  std::vector<double> ms;
  const double a_switches = context_switches(p.a.child().pid());
  const double b_switches = context_switches(p.b.child().pid());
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
  const double calls = static_cast<double>(std::max<std::size_t>(ms.size(), 1));
  state.counters["a_ctxsw_per_call"] = (context_switches(p.a.child().pid()) - a_switches) / calls;
  state.counters["b_ctxsw_per_call"] = (context_switches(p.b.child().pid()) - b_switches) / calls;
  report_p50(state, std::move(ms));
}
BENCHMARK(BM_InDaemonCall)->Unit(benchmark::kMillisecond)->Iterations(200);

// Eight callers at once, each with its own connection to A: the calls per second, and how
// many cores each daemon kept busy meanwhile (its CPU time over the wall time), which shows
// whether the daemon's worker threads share the work.
void BM_InDaemonCallParallel(benchmark::State& state) {
  Pair& p = pair();
  zelk::http::Client client;
  const std::string body = R"({"peer":")" + p.peer + R"(","capability":"echo","input":{"n":1}})";
  const bool first = state.thread_index() == 0;
  double a_cpu = 0, b_cpu = 0;
  std::chrono::steady_clock::time_point begin;
  if (first) {
    a_cpu = cpu_seconds(p.a.child().pid());
    b_cpu = cpu_seconds(p.b.child().pid());
    begin = std::chrono::steady_clock::now();
  }
  for (auto _ : state) {
    auto r = client.post_blocking(p.a.url("/call"), body, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("POST /call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (first) {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.counters["a_cores"] = (cpu_seconds(p.a.child().pid()) - a_cpu) / wall;
    state.counters["b_cores"] = (cpu_seconds(p.b.child().pid()) - b_cpu) / wall;
  }
}
BENCHMARK(BM_InDaemonCallParallel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
