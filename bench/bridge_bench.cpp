// Bridged children: the launch of a bridged /bin/true (L1, and L3 under bubblewrap) beside a
// plain spawn and wait, and the streaming output reader on 100 MB of text lines and of NDJSON
// events beside a raw read of the same pipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/bridge/bridge_exec.h"
#include "core/process.h"

namespace {

using namespace zelk::agent::bridge::bridge_exec;
namespace fs = std::filesystem;

// A private HOME and no cgroup wrapping for the whole program.
struct Setup {
  // The process id keeps two runs of the program at the same time out of each other's directory.
  fs::path home = fs::temp_directory_path() / ("zelk-bridge-bench-" + std::to_string(::getpid()));
  Setup() {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZELK_CGROUP_DISABLE", "1", 1);
    OutputLimits big;
    // 1 GiB, about ten times the data files, so that the output limit does not cut the 100 MB
    // streams short.
    big.max_output_bytes = std::size_t{1} << 30;
    set_output_limits_for_tests(big);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // A file of about 100 MB, made once.
  fs::path data(const std::string& name, const std::string& line) {
    const fs::path p = home / name;
    if (!fs::exists(p)) {
      std::ofstream f(p);
      // 100u << 20 is 104,857,600 bytes. Lines of 100 bytes fill it exactly with 1,048,576 lines;
      // other lengths overshoot by less than one line.
      for (std::size_t n = 0; n < (100u << 20); n += line.size()) f << line;
    }
    return p;
  }
};
// The static is built on the first call, which sets the environment and the output limit, so a
// benchmark has to call this before it makes a cap. Its destructor removes the directory at exit.
Setup& setup() {
  static Setup s;
  return s;
}

// Drives one coroutine to its end on the calling thread and returns its value, or rethrows its
// exception. run returns when the context has no work left.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  // A context that has run out of work counts as stopped, and run would return at once on the next
  // iteration without this.
  io.restart();
  io.run();
  return fut.get();
}

std::shared_ptr<BridgeCapability> make_cap(const std::string& cmd,
                                           zelk::sandbox::SandboxLevel level,
                                           OutputMode mode = OutputMode::text_lines) {
  BridgeCapSettings s;
  s.id = "bench";
  s.cmd = cmd;
  s.mode = BridgeMode::prompt_arg;
  s.trust_caller = true;
  s.sandbox_level = level;
  s.output_mode = mode;
  return BridgeCapability::create(std::move(s))->first;
}

void BM_PlainSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    zelk::core::process::SpawnOptions o;
    o.program = "/bin/true";
    auto p = zelk::core::process::Process::spawn(o);
    benchmark::DoNotOptimize(p->wait());
  }
}
BENCHMARK(BM_PlainSpawnAndWait)->Unit(benchmark::kMicrosecond);

void bridged_true(benchmark::State& state, zelk::sandbox::SandboxLevel level) {
  setup();
  if (level == zelk::sandbox::SandboxLevel::l3) {
    ::setenv("ZELK_L3_ENGINE", "bwrap", 1);
    // Setting the variable only asks for bubblewrap; the benchmark is skipped unless detection
    // really picks it, so another engine's time is not reported under this name.
    if (zelk::sandbox::detect_l3_engine() != zelk::sandbox::SandboxEngine::bwrap) {
      state.SkipWithError("bubblewrap is not usable here");
      return;
    }
  }
  // Made once outside the loop, so an iteration measures the launch and not the building of the
  // cap.
  auto cap = make_cap("/bin/true", level);
  boost::asio::io_context io;
  for (auto _ : state) {
    auto r = run(io, cap->execute(nlohmann::json("x")));
    // A failed launch ends the benchmark with its error, as its time would otherwise pass for a
    // quick one.
    if (!std::holds_alternative<zelk::agent::capability::ExecOutput>(r)) {
      state.SkipWithError(std::get<zelk::agent::capability::ExecuteError>(r).display().c_str());
      return;
    }
  }
}
void BM_BridgedTrueL1(benchmark::State& state) {
  bridged_true(state, zelk::sandbox::SandboxLevel::l1);
}
void BM_BridgedTrueL3Bwrap(benchmark::State& state) {
  bridged_true(state, zelk::sandbox::SandboxLevel::l3);
}
BENCHMARK(BM_BridgedTrueL1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgedTrueL3Bwrap)->Unit(benchmark::kMicrosecond);

void BM_RawPipeRead100MB(benchmark::State& state) {
  const fs::path file = setup().data("lines.txt", std::string(99, 'a') + "\n");
  for (auto _ : state) {
    zelk::core::process::SpawnOptions o;
    o.program = "cat";
    o.args = {file.string()};
    o.out = zelk::core::process::Stdio::pipe;
    auto p = zelk::core::process::Process::spawn(o);
    const int fd = p->take_stdout();
    static char buf[1 << 16];
    std::size_t total = 0;
    // Reads until end of file, when cat has closed its end, or until an error; waiting for the
    // child before that could block, with cat stuck on a full pipe.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    p->wait();
    benchmark::DoNotOptimize(total);
    // SetBytesProcessed replaces the figure, so the bytes of earlier iterations are added back in.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(total));
  }
}
BENCHMARK(BM_RawPipeRead100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void streamed(benchmark::State& state, const fs::path& file, OutputMode mode) {
  auto cap = make_cap("cat", zelk::sandbox::SandboxLevel::l1, mode);
  // Leaves cat with no arguments besides the prompt.
  cap->mutable_config().args = {};
  boost::asio::io_context io;
  for (auto _ : state) {
    // The prompt is the file's path, given as the last argument.
    auto drain = [&]() -> boost::asio::awaitable<std::size_t> {
      auto s = co_await cap->execute_stream(nlohmann::json(file.string()));
      std::size_t chunks = 0;
      for (;;) {
        auto item = co_await s->next();
        // An empty item marks the end of the stream.
        if (!item) break;
        ++chunks;
      }
      co_return chunks;
    };
    benchmark::DoNotOptimize(run(io, drain()));
    // Counts the file's bytes rather than the text in the chunks, so both output modes are rated
    // by the input they read.
    state.SetBytesProcessed(state.bytes_processed() +
                            static_cast<std::int64_t>(fs::file_size(file)));
  }
}
void BM_StreamReaderTextLines100MB(benchmark::State& state) {
  streamed(state, setup().data("lines.txt", std::string(99, 'a') + "\n"), OutputMode::text_lines);
}
void BM_StreamReaderNdjson100MB(benchmark::State& state) {
  // Each event is one line of 97 bytes: 24 before the text, 70 of text and 3 to close it.
  streamed(
      state,
      setup().data("events.ndjson", R"({"type":"chunk","text":")" + std::string(70, 'a') + "\"}\n"),
      OutputMode::ndjson_events);
}
BENCHMARK(BM_StreamReaderTextLines100MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamReaderNdjson100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
