// Wall time of whole runs of the program, each a fresh process: `zelk --help`,
// `zelk call --help` and a refused parse, with `true` (a process that does nothing) measured
// in the same run for comparison. The goal is under 5 ms each on a development machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the program with its output thrown away and waits for it.
void run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

double children_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall time per run, and the processor time the child used ("child_cpu_ms"), which a
// loaded machine inflates less than the wall time.
void measure(benchmark::State& state, const std::string& program,
             const std::vector<std::string>& args) {
  double before = children_cpu_ms();
  for (auto _ : state) run(program, args);
  state.counters["child_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - before) / static_cast<double>(state.iterations()));
}

void BM_True(benchmark::State& state) {
  measure(state, "true", {});
}
void BM_ZelkHelp(benchmark::State& state) {
  measure(state, ZELK_BINARY, {"--help"});
}
void BM_ZelkCallHelp(benchmark::State& state) {
  measure(state, ZELK_BINARY, {"call", "--help"});
}
void BM_ZelkRefusedParse(benchmark::State& state) {
  measure(state, ZELK_BINARY, {"serve", "--port", "70000"});
}

BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZelkHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZelkCallHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZelkRefusedParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
