// The daemon as a user meets it: time from `zelk serve` to /health answering, resident memory
// once it is idle, and /health requests per second and p99 latency over HTTP/1.1 and h2c,
// beside a bare server with the same route and no guards (the guards' cost).
// Goals: ready in < 100 ms, idle RSS < 20 MB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = zelk::http;
using Clock = std::chrono::steady_clock;

// sin_port stays zero from the initialiser, so bind lets the kernel pick a port and getsockname
// reads the choice back. The socket is closed before returning so that the daemon can bind the
// same number.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One GET /health on a fresh connection; true on a 200 answer.
bool health_ok(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  // While the daemon is not listening yet the connect is refused and the result stays false, which
  // is what lets wait_ready poll with this function.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // sizeof counts the string's terminating zero, which must not be sent, hence the minus one.
    if (::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // "HTTP/1.1 200" is 12 characters, so an answer needs at least 13 bytes to count. One read
      // is enough because only the status line matters.
      ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// A `zelk serve` with a fresh HOME on free ports.
struct Daemon {
  // The directory name holds this process's id, so a second Daemon alive in the same process would
  // wipe the first one's home. The benchmarks here keep one at a time.
  Daemon() : home(fs::temp_directory_path() / ("zelk-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    port = free_port();
    std::vector<std::string> args{ZELK_BINARY, "serve", "--api-port", std::to_string(port),
                                  "--no-announce"};
    // This is the child's whole environment; nothing is inherited from the shell that runs the
    // benchmark.
    std::vector<std::string> env{"HOME=" + home.string(), "ZELK_NO_DEFAULT_BOOTSTRAP=1",
                                 "ZELK_NO_AUTO_UPDATE=1", "PATH=/usr/bin:/bin"};
    // posix_spawn wants null-terminated arrays of pointers. These point into the strings of args
    // and env, which must stay unchanged and alive until the spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Taken before the spawn, so the creation of the process counts towards the ready time.
    started = Clock::now();
    ::posix_spawn(&pid, ZELK_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  // The wait comes before the removal so that the daemon has ended before its home disappears; it
  // also reaps the child.
  ~Daemon() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    fs::remove_all(home);
  }
  // Milliseconds from the spawn until /health answered (polled every 0.5 ms).
  double wait_ready() {
    while (!health_ok(port)) {
      // After 20 seconds without a 200 answer the result is -1, which callers must check before
      // using it as a time.
      if (Clock::now() - started > std::chrono::seconds(20)) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  // The kernel gives VmRSS in kB, and stod skips the leading blanks and stops at the unit: "VmRSS:
  // 20480 kB" gives 20. The result is -1 when no such line is found.
  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
  }
  fs::path home;
  std::uint16_t port = 0;
  pid_t pid = -1;
  Clock::time_point started;
};

// Each iteration starts and stops its own daemon. With manual time only the time to readiness is
// reported, not the one-second pause or the shutdown.
void BM_DaemonStartToHealth(benchmark::State& state) {
  double ready_sum = 0, rss_sum = 0;
  for (auto _ : state) {
    Daemon d;
    double ready = d.wait_ready();
    if (ready < 0) {
      state.SkipWithError("daemon did not answer /health");
      return;
    }
    // The library takes seconds: a daemon ready after 80 ms is entered as 0.08.
    state.SetIterationTime(ready / 1000.0);
    ready_sum += ready;
    // Lets the start-up work settle, so that the memory read next is that of an idle daemon.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_sum += d.rss_mb();
  }
  state.counters["ready_ms"] = ready_sum / static_cast<double>(state.iterations());
  state.counters["idle_rss_MB"] = rss_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DaemonStartToHealth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A bare server with only GET /health: no Host, Origin or JSON-rejection layer.
struct BareServer {
  // The work guard keeps io.run() from returning whenever no handler is pending.
  BareServer() : work(asio::make_work_guard(io)) {
    http::Router r;
    r.get("/health", [](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, R"({"status":"ok"})");
    });
    server = std::make_unique<http::Server>(std::move(r));
    // Port 0 lets the kernel choose. The acceptor listens as soon as it is constructed, so a
    // client may connect before the serving coroutine has run. The port must be read before the
    // acceptor is moved away.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, server->serve(std::move(acceptor)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // The thread must be joined before the members go, since it runs handlers on io and server, and
  // destroying a joinable std::thread ends the program.
  ~BareServer() {
    server->shutdown(std::chrono::milliseconds(0));
    work.reset();
    io.stop();
    thread.join();
  }
  // Declared first so that it is destroyed last: the guard and the server's work depend on it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::thread thread;
};

// `count` sequential GETs of /health on one kept-alive HTTP/1.1 connection; each one's time.
std::vector<double> http1_times(std::uint16_t port, int count) {
  std::vector<double> times;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The empty result makes health_requests report "no answers" if no other iteration yields times.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return times;
  }
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  char chunk[4096];
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    // One answer: the head, then Content-Length bytes of body.
    for (;;) {
      // buf may hold part of an answer, so head and body length are looked for again after each
      // read until one answer is complete.
      auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        // "Content-Length: " is 16 characters, so the number starts at cl + 16. An answer without
        // the header counts as having no body.
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a 15-byte body, 119 bytes
        // are needed; exactly those are erased, and what follows stays for the next answer.
        if (buf.size() >= head_end + 4 + len) {
          buf.erase(0, head_end + 4 + len);
          break;
        }
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // On a closed connection or an error the times measured so far are still returned, so the
      // result can be shorter than count.
      if (n <= 0) {
        ::close(fd);
        return times;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  return times;
}

// `count` sequential GETs of /health on one connection with curl; each request's total time.
std::vector<double> curl_times(std::uint16_t port, bool h2c, int count) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // With prior knowledge curl speaks HTTP/2 over plain TCP from the first byte, without an upgrade
  // from HTTP/1.1.
  std::string cmd = std::string("curl -s ") + (h2c ? "--http2-prior-knowledge " : "") +
                    "-o /dev/null -w '%{time_total}\\n'";
  // All the URLs go to a single curl process, which can then reuse its connection between them.
  for (int i = 0; i < count; ++i) cmd += " " + url;
  std::vector<double> times;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return times;
  char line[64];
  while (std::fgets(line, sizeof line, p)) times.push_back(std::atof(line));
  ::pclose(p);
  return times;
}

// Starts one server, the real daemon when guarded and the bare one otherwise, and keeps it for all
// iterations. The owning pointers stop it on every return path.
void health_requests(benchmark::State& state, bool h2c, bool guarded) {
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<BareServer> bare;
  std::uint16_t port = 0;
  if (guarded) {
    daemon = std::make_unique<Daemon>();
    if (daemon->wait_ready() < 0) {
      state.SkipWithError("daemon did not answer /health");
      return;
    }
    port = daemon->port;
  } else {
    bare = std::make_unique<BareServer>();
    port = bare->port;
  }
  const int kRequests = 2000;
  std::vector<double> all;
  for (auto _ : state) {
    auto start = Clock::now();
    auto times = h2c ? curl_times(port, true, kRequests) : http1_times(port, kRequests);
    // The iteration time covers the whole batch of 2000 requests, including the connection set-up
    // and, for h2c, the start of curl.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    all.insert(all.end(), times.begin(), times.end());
  }
  // The indexing below needs at least one element.
  if (all.empty()) {
    state.SkipWithError("no answers");
    return;
  }
  // curl's per-request total time; the connection is set up only for the first request.
  std::sort(all.begin(), all.end());
  // Multiplying before dividing keeps the integer index exact: with 6000 samples p99 is element
  // 5940 and p50 element 3000. The factor 1e6 turns seconds into microseconds.
  state.counters["p99_us"] = all[all.size() * 99 / 100] * 1e6;
  state.counters["p50_us"] = all[all.size() / 2] * 1e6;
  // kIsRate divides the count by the run's measured time, here the sum of the manual batch times.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
}

// The two flags are h2c and guarded, in that order; the four wrappers cover each combination once.
void BM_Health_Http1_Daemon(benchmark::State& s) {
  health_requests(s, false, true);
}
void BM_Health_Http1_Bare(benchmark::State& s) {
  health_requests(s, false, false);
}
void BM_Health_H2c_Daemon(benchmark::State& s) {
  health_requests(s, true, true);
}
void BM_Health_H2c_Bare(benchmark::State& s) {
  health_requests(s, true, false);
}
BENCHMARK(BM_Health_Http1_Daemon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health_Http1_Bare)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health_H2c_Daemon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health_H2c_Bare)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
