// Start-up cost of a confined child: /bin/true spawned and waited for plainly, and the same
// under bubblewrap at level L3 (with a caller workspace), in one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

using zelk::sandbox::SandboxedCommand;

// Spawns one command, waits for it and reports true only for a normal exit with status 0; a failed
// spawn or death by a signal gives false. The child gets exactly the environment in the command,
// nothing inherited. The spawn benchmarks share this path and differ in the command they pass: a
// bare one, or one that wrap_command built from policy() and workspace(). Those commands are built
// before the loop, so wrapping is not part of their times; the last benchmark measures building by
// itself.
bool spawn_and_wait(const SandboxedCommand& cmd) {
  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s has stopped growing; a later insertion could move the
  // strings and leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : cmd.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, cmd.program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

zelk::sandbox::SandboxPolicy policy(zelk::sandbox::SandboxLevel level,
                                    const std::filesystem::path& ws) {
  zelk::sandbox::SandboxPolicy p;
  p.sandbox_level = level;
  p.env_allowlist = zelk::sandbox::default_env_passthrough();
  p.caller_root = ws;
  p.workdir = ws;
  // Names the engine explicitly for L3, so that the result is for bubblewrap; other levels keep
  // the policy's default.
  if (level == zelk::sandbox::SandboxLevel::l3) p.engine = zelk::sandbox::SandboxEngine::bwrap;
  return p;
}

// The name is fixed, so repeated calls and runs share one directory; create_directories accepts
// one that already exists.
std::filesystem::path workspace() {
  auto ws = std::filesystem::temp_directory_path() / "zelk-sandbox-bench-ws";
  std::filesystem::create_directories(ws);
  return ws;
}

void BM_PlainSpawnTrue(benchmark::State& state) {
  // The baseline has no arguments and an empty environment.
  const SandboxedCommand cmd{"/bin/true", {}, {}};
  for (auto _ : state)
    if (!spawn_and_wait(cmd)) state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_PlainSpawnTrue)->Unit(benchmark::kMillisecond);

void BM_L1SpawnTrue(benchmark::State& state) {
  const auto cmd = zelk::sandbox::wrap_command(policy(zelk::sandbox::SandboxLevel::l1, workspace()),
                                               "/bin/true", {});
  for (auto _ : state)
    if (!spawn_and_wait(cmd)) state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_L1SpawnTrue)->Unit(benchmark::kMillisecond);

void BM_L3BubblewrapTrue(benchmark::State& state) {
  // Skips when bubblewrap cannot be run, and returns before a command is built for it.
  if (!zelk::sandbox::probe_ok("bwrap", {"--version"})) {
    state.SkipWithError("bubblewrap not installed");
    return;
  }
  const auto cmd = zelk::sandbox::wrap_command(policy(zelk::sandbox::SandboxLevel::l3, workspace()),
                                               "/bin/true", {});
  for (auto _ : state)
    if (!spawn_and_wait(cmd)) state.SkipWithError("bwrap /bin/true failed");
}
BENCHMARK(BM_L3BubblewrapTrue)->Unit(benchmark::kMillisecond);

// What a launch at L3 pays before the child starts: detecting the engine and building the
// candidate list (both run the engine probes).
void BM_L3CandidateBuild(benchmark::State& state) {
  // The policy and its directory are prepared once, so the loop times only the building; no child
  // command is started here by spawn_and_wait.
  const auto p = policy(zelk::sandbox::SandboxLevel::l3, workspace());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zelk::sandbox::build_sandboxed_command(p, "/bin/true", {}, false, false));
}
BENCHMARK(BM_L3CandidateBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
