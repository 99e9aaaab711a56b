// One self-update through the program beside `npm install -g` of the same package alone,
// against a Verdaccio registry on loopback: from a daemon of 0.1.0-alpha.83 installed by npm
// starting with its poller on, to /info answering 0.1.0-alpha.84 from the new process
// (registry check, verified download, backup, install, version check, hand-over); and the
// install of that version by npm by itself. Skips when Verdaccio is not installed.
#include <signal.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/daemon_pid.h"
#include "cli/daemon_support.h"
#include "cli/registry_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using namespace std::chrono_literals;

// State both benchmarks share. `ok` becomes true only when both publishes exit with 0, and `reg`
// stays null when Verdaccio is not found, so `npm_env` and `npm_install`, which dereference `reg`,
// may be called only after `ok` has been checked.
struct Published {
  std::unique_ptr<registry_test::Registry> reg;
  test::TempDir work;
  const std::string pkg = "zelk-bench";
  bool ok = false;
};

// Held at namespace scope so that `main` can destroy it at a chosen moment, after the last
// benchmark.
std::unique_ptr<Published> the_registry;

// Builds the registry on the first call and hands the same object to later callers. A failed
// set-up is kept too: it is not tried again, and each benchmark then skips on `ok`.
Published& published() {
  if (!the_registry) {
    the_registry = std::make_unique<Published>();
    auto* out = the_registry.get();
    if (registry_test::verdaccio_program()) {
      out->reg = std::make_unique<registry_test::Registry>();
      bool first =
          out->reg->publish(out->pkg, "0.1.0-alpha.83", test::zelk_binary(), "latest").exit_code ==
          0;
      // The newer build is published under the tag `next`, so `latest` still names alpha.83. The
      // upgrade benchmark sets ZELK_NPM_TAG=next to match.
      auto patched = registry_test::zelk_with_version(out->work.path(), "0.1.0-alpha.84");
      bool second = out->reg->publish(out->pkg, "0.1.0-alpha.84", patched, "next").exit_code == 0;
      out->ok = first && second;
    }
  }
  return *the_registry;
}

// Points npm's prefix and cache into `dir` and its user configuration at /dev/null, so a run
// neither reads nor changes the user's own npm set-up, and a new `dir` starts with an empty cache.
std::vector<std::string> npm_env(const Published& p, const fs::path& dir) {
  return {"npm_config_prefix=" + (dir / "prefix").string(),
          "npm_config_cache=" + (dir / "cache").string(),
          "npm_config_userconfig=/dev/null",
          "npm_config_registry=" + p.reg->url() + "/",
          "ZELK_NPM_REGISTRY=" + p.reg->url(),
          "npm_config_update_notifier=false"};
}

bool npm_install(const Published& p, const fs::path& dir, const std::string& version) {
  return registry_test::npm({"install", "-g", p.pkg + "@" + version, "--ignore-scripts"},
                            npm_env(p, dir))
             .exit_code == 0;
}

// Parses without exceptions: an empty or cut-off body, as when nothing listens yet, gives a
// discarded value and so an empty string, which a polling caller simply sees as not the wanted
// version.
std::string agent_version(std::uint16_t port) {
  auto out = daemon_test::curl({"-s", "http://127.0.0.1:" + std::to_string(port) + "/info"});
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  return j.is_object() && j.contains("agentVersion") ? j["agentVersion"].get<std::string>() : "";
}

void BM_UpgradeThroughTheProgram(benchmark::State& state) {
  auto& p = published();
  if (!p.ok) {
    state.SkipWithError("verdaccio is not installed or publishing failed");
    return;
  }
  for (auto _ : state) {
    // The temporary directory and the install of the starting version are preparation and stay out
    // of the measured time.
    state.PauseTiming();
    test::TempDir dir;
    if (!npm_install(p, dir.path(), "0.1.0-alpha.83")) {
      state.SkipWithError("npm install of the first build failed");
      return;
    }
    auto env = npm_env(p, dir.path());
    // With HOME inside the temporary directory the daemon's files land there, which is where the
    // pid file is read from below.
    env.push_back("HOME=" + dir.path().string());
    env.push_back("ZELK_PACKAGE_NAME=" + p.pkg);
    env.push_back("ZELK_NPM_TAG=next");
    env.push_back("ZELK_NO_DEFAULT_BOOTSTRAP=1");
    env.push_back("ZELK_EMBED_URL=http://127.0.0.1:9");
    env.push_back("PATH=" + (dir / "prefix" / "bin").string() + ":" + std::getenv("PATH"));
    std::uint16_t port = daemon_test::free_port();
    state.ResumeTiming();
    daemon_test::Child daemon(dir.path(),
                              {"serve", "--port", "0", "--api-port", std::to_string(port)}, env,
                              "daemon", (dir / "prefix" / "bin" / "zelk").string());
    // The old process answers alpha.83 and a gap during the hand-over answers an empty string;
    // both keep the wait going, for at most 180 seconds.
    bool done =
        daemon_test::wait_until([&] { return agent_version(port) == "0.1.0-alpha.84"; }, 180s);
    state.PauseTiming();
    // The process now serving is not the one started above, so its id is taken from the pid file.
    // Nothing is killed when that text does not parse.
    if (auto pid = daemon::parse_pid_text(daemon_test::slurp(dir / ".zelk" / "daemon.pid")))
      ::kill(*pid, SIGKILL);
    if (!done) state.SkipWithError("the upgrade did not complete");
    state.ResumeTiming();
  }
}
// One iteration, since each needs its own install and daemon. Real time is reported because the
// work happens in other processes, whose CPU time is not counted here.
BENCHMARK(BM_UpgradeThroughTheProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NpmInstallAlone(benchmark::State& state) {
  auto& p = published();
  if (!p.ok) {
    state.SkipWithError("verdaccio is not installed or publishing failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    if (!npm_install(p, dir.path(), "0.1.0-alpha.83")) {
      state.SkipWithError("npm install of the first build failed");
      return;
    }
    // Only the second install is timed. It runs over the prefix and cache that alpha.83 has just
    // filled, so it measures replacing an installed version, not a first install.
    state.ResumeTiming();
    bool ok = npm_install(p, dir.path(), "0.1.0-alpha.84");
    if (!ok) state.SkipWithError("npm install failed");
  }
}
BENCHMARK(BM_NpmInstallAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the shared registry has to be torn down after the
// benchmarks have finished with it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_registry.reset();  // stops Verdaccio
  return 0;
}
