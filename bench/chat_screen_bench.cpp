// The full-screen chat's editor on a pseudo-terminal of 200 x 60: keystroke-to-echo latency
// (p50 and p99) with an empty output and with 5,000 output entries, for plain text (the
// character alone is written) and for a slash line (each key redraws the input area and its
// popup); the full redraw's time and size; and the CPU the editor uses while idle for 10 s
// (it redraws the whole screen every 700 ms).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmds/chat/mascot.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/live_input.h"
#include "cli/line_editor/line_editor.h"
#include "cli/line_editor/terminal.h"

namespace {

namespace li = zelk::cli::cmds::live_input;
namespace render = zelk::cli::cmds::chat::render;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCols = 200;
constexpr std::size_t kRows = 60;
const std::string kPrompt = "\x1b[32m\x1b[1mcoder\x1b[0m \x1b[36m❯\x1b[0m ";

li::LiveInput editor_with(std::size_t entries) {
  li::LiveInput ed;
  for (std::size_t i = 0; i < entries; ++i)
    li::append_output(ed, "\x1b[36m⏺\x1b[0m answer line " + std::to_string(i) +
                              " with some words to wrap and colour, " + std::string(i % 90, '.'));
  return ed;
}

render::HeaderData header_data() {
  render::HeaderData d;
  d.net.reachable = true;
  d.net.peer_id = "12D3KooWBenchPeerIdentity000000";
  d.net.caps = {{"coder", "writes code", "agent"}, {"grep", "searches files", "tool"}};
  d.current = {{"12D3KooWBenchPeerIdentity000000", "coder", "", std::nullopt, true}};
  d.files_status = "off · /files dry-run . · /files on .";
  d.mascot = zelk::cli::cmds::chat::make_jelly();
  return d;
}

// The editor's side, in a child on the pseudo-terminal: reads lines until input ends.
[[noreturn]] void run_editor(std::size_t entries) {
  li::LiveInput ed = editor_with(entries);
  ed.events = std::make_shared<zelk::cli::line_editor::EventSource>(0);
  const render::HeaderData d = header_data();
  const li::HeaderSource header = [&d] { return render::draw_header(d); };
  const std::size_t rows = header().size();
  li::LiveScreen screen;
  li::redraw_screen(header, rows, screen, true, kPrompt, "", 0, ed);
  auto raw = zelk::cli::line_editor::RawMode::enable(0);
  for (;;) {
    li::ReadOutcome r = li::read_input(ed, kPrompt, header, rows, screen);
    if (r.kind == li::ReadOutcome::Kind::Eof) ::_exit(0);
  }
}

struct Editor {
  pid_t pid = -1;
  int master = -1;

  explicit Editor(std::size_t entries) {
    struct winsize ws {};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) run_editor(entries);
    ::setenv("COLUMNS", "200", 1);
    read_for(std::chrono::milliseconds(1500));  // the first screen
  }
  ~Editor() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
  }
  // Everything the editor writes within `limit`.
  std::string read_for(std::chrono::milliseconds limit) const {
    std::string out;
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return out;
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void drain() const {
    for (;;) {
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, 0) <= 0) return;
      char buf[65536];
      if (::read(master, buf, sizeof buf) <= 0) return;
    }
  }
  void send(std::string_view bytes) const {
    [[maybe_unused]] auto n = ::write(master, bytes.data(), bytes.size());
  }
  // Microseconds from writing the key to seeing `echo` come back; none when an idle redraw
  // (which sets the scroll region) got in between.
  std::optional<double> key_to_echo(std::string_view key, std::string_view echo) const {
    drain();
    const auto start = Clock::now();
    send(key);
    std::string got;
    while (got.find(echo) == std::string::npos) {
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    static const std::regex region("\x1b\\[[0-9]+;[0-9]+r");
    if (std::regex_search(got, region)) return std::nullopt;
    return us;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Keys typed one at a time; the line is emptied (Ctrl-U) every 40 keys, untimed.
void BM_KeystrokeToEcho(benchmark::State& state) {
  const std::size_t entries = static_cast<std::size_t>(state.range(0));
  const bool slash = state.range(1) != 0;
  Editor ed(entries);
  std::vector<double> samples;
  std::size_t typed = 0;
  for (auto _ : state) {
    if (typed % 40 == 0) {
      ed.send("\x15");
      if (slash) ed.send("/");
      ed.read_for(std::chrono::milliseconds(30));
    }
    ++typed;
    // A character that appears nowhere else on the screen.
    if (auto us = ed.key_to_echo("\xe9\xbe\x98", "\xe9\xbe\x98")) {
      samples.push_back(*us);
      state.SetIterationTime(*us / 1e6);
    } else {
      state.SetIterationTime(0);
    }
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_KeystrokeToEcho)
    ->ArgsProduct({{0, 5000}, {0, 1}})
    ->ArgNames({"entries", "slash"})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The full redraw composed in memory: header, scroll region with the output, input area.
void BM_FullRedraw(benchmark::State& state) {
  li::set_screen_size_override(li::ScreenSize{kCols, kRows});
  ::setenv("COLUMNS", "200", 1);
  const li::LiveInput ed = editor_with(static_cast<std::size_t>(state.range(0)));
  const render::HeaderData d = header_data();
  const li::HeaderSource header = [&d] { return render::draw_header(d); };
  const std::size_t rows = header().size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    li::LiveScreen screen;
    std::string buf;
    li::compose_screen(buf, header, rows, screen, true, kPrompt, "hello", 5, ed);
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  li::set_screen_size_override(std::nullopt);
}
BENCHMARK(BM_FullRedraw)->Arg(0)->Arg(5000)->ArgName("entries")->Unit(benchmark::kMillisecond);

// CPU seconds of the editor idling for 10 s with 5,000 entries.
void BM_IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    Editor ed(5000);
    auto cpu = [&] {
      std::ifstream in("/proc/" + std::to_string(ed.pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string f;
      long ticks = 0;
      for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stol(f);
      return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const double before = cpu();
    ed.read_for(std::chrono::seconds(10));
    state.counters["cpu_s_per_10s"] = cpu() - before;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
