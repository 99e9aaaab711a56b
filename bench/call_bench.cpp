// A plain POST /call from node A's local API to the echo cap of node B, beside the bare agent
// request-response between the same two nodes in the same run (A's runtime sends the task
// request to B, B's runtime serves it): what the HTTP server, the /call handler and its
// bookkeeping (audit row, statistics, reputation) add per call. 10,000 sequential calls each
// (ZELK_BENCH_CALLS: another count); p50 and p99 per call, and the CPU time each node's thread
// spent per call (a_cpu_us, b_cpu_us), which a busy machine disturbs less than the wall-clock
// figures. Goal: the HTTP and dispatch layers add < 150 us at p50.
//
// Each node runs on its own thread and io_context, as two processes would; the client of A's
// API is a blocking keep-alive HTTP/1.1 socket on the benchmark's thread. Every call has a
// deadline, every benchmark a deadline for its whole run, and a watchdog ends the process if
// the whole program (start-up and shutdown included) overruns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "agent/remote_call.h"
#include "cli/api/router.h"
#include "cli/api/state.h"
#include "http/server.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using Clock = std::chrono::steady_clock;
using bench::Loop;

constexpr int kCalls = 10'000;  // ZELK_BENCH_CALLS sets another count (fewer under valgrind)
constexpr auto kCallDeadline = std::chrono::seconds(5);
constexpr auto kRunDeadline = std::chrono::seconds(180);
constexpr auto kProgramDeadline = std::chrono::seconds(900);

void report(benchmark::State& state, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["calls_per_s"] = static_cast<double>(us.size()) / seconds;
  state.counters["calls"] = static_cast<double>(us.size());
}

// CPU time the loop's thread has used so far, in microseconds: what a call costs each node
// regardless of how busy the machine is.
double cpu_us(Loop& loop) {
  clockid_t id;
  if (::pthread_getcpuclockid(loop.thread.native_handle(), &id) != 0) return 0;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A blocking HTTP/1.1 client on one kept-alive connection, each send and read bounded by the
// call deadline.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(kCallDeadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect to the API failed");
  }
  ~KeepAliveClient() { ::close(fd_); }

  // POSTs the JSON body; the status code (0 when the connection failed or timed out).
  int post(const std::string& target, const std::string& body) {
    std::string req = "POST " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    // The head, then Content-Length bytes of body.
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const std::string head = buf_.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("content-length:");
    if (cl == std::string::npos) return 0;
    const std::size_t length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return 0;
    last_body_ = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }
  const std::string& last_body() const { return last_body_; }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  std::string last_body_;
};

// Node B with the echo cap, node A bootstrapped to B, and A's local API on a free port.
struct Nodes {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("zelk-call-bench-" + std::to_string(::getpid()));
  Loop b_loop, a_loop;
  std::optional<agent::node::AgentNode> b;
  std::shared_ptr<agent::node::AgentNode> a;
  std::optional<cli::api::state::AppState> state;
  std::shared_ptr<http::Server> server;
  std::uint16_t api_port = 0;
  std::string call_body;

  Nodes() {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZELK_NO_DEFAULT_BOOTSTRAP", "1", 1);
    ::setenv("ZELK_RATE_LIMIT_PER_SEC", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", "0", 1);
    b.emplace(start(b_loop, {}));
    b->state()->caps.register_capability(std::make_shared<agent::capability::EchoCapability>());
    auto addrs = b_loop.run([&]() { return b->state()->transport->get_listen_addrs(); });
    auto addr =
        *p2p::Multiaddr::parse(addrs->at(0).to_string() + "/p2p/" + b->state()->local_peer_text);
    a = std::make_shared<agent::node::AgentNode>(start(a_loop, {addr}));

    auto made = cli::api::state::AppState::create(a_loop.io.get_executor(), a, 1800);
    if (!made) throw std::runtime_error(made.error().message());
    state.emplace(std::move(*made));
    server = std::make_shared<http::Server>(zelk::api::router(*state));
    asio::ip::tcp::acceptor acceptor(a_loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    api_port = acceptor.local_endpoint().port();
    cli::api::state::set_local_api_port(api_port);
    asio::co_spawn(
        a_loop.io,
        [srv = server, acc = std::move(acceptor)]() mutable -> asio::awaitable<void> {
          auto serving = srv->serve(std::move(acc));
          auto served = co_await std::move(serving);
          (void)served;
        },
        asio::detached);
    call_body = nlohmann::json{{"peerId", b->state()->local_peer_text},
                               {"capability", "echo"},
                               {"input", {{"text", "ping"}}}}
                    .dump();
  }

  static agent::node::AgentNode start(Loop& loop, std::vector<p2p::Multiaddr> bootstrap) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.enable_relay_client = false;
    cfg.enable_mdns = false;
    auto r = loop.run([&]() {
      return agent::node::AgentNode::start(loop.io.get_executor(), cfg, std::nullopt, false);
    });
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  // Stops what runs, each step bounded; what does not stop in time is left to the exit.
  void stop() {
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (state) state->stop_background();
    auto a_down = asio::co_spawn(
        a_loop.io,
        [node = std::move(*a)]() mutable {
          return agent::node::AgentNode::shutdown(std::move(node));
        },
        asio::use_future);
    a_down.wait_for(std::chrono::seconds(10));
    auto b_down = asio::co_spawn(
        b_loop.io,
        [node = std::move(*b)]() mutable {
          return agent::node::AgentNode::shutdown(std::move(node));
        },
        asio::use_future);
    b_down.wait_for(std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // One echo through A's runtime to B, bounded by the call deadline; false on failure.
  bool bare_echo() {
    auto call = [this]() -> asio::awaitable<bool> {
      nlohmann::json input = {{"text", "ping"}};
      auto calling = agent::remote_call::call_remote(a->state(), b->state()->local_peer_id, "echo",
                                                     std::move(input), std::nullopt);
      auto out = co_await std::move(calling);
      co_return static_cast<bool>(out);
    };
    auto done = asio::co_spawn(a_loop.io, call(), asio::use_future);
    if (done.wait_for(kCallDeadline) != std::future_status::ready) return false;
    return done.get();
  }
};

Nodes& nodes() {
  static Nodes* n = new Nodes();  // stopped by main, never destroyed
  return *n;
}

int calls_per_run() {
  if (const char* v = std::getenv("ZELK_BENCH_CALLS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return kCalls;
}

// Runs `call` calls_per_run() times in a row, each timed; stops at the first failure or when the
// run's deadline passes (then the benchmark reports the error instead of figures).
template <class Call>
void drive(benchmark::State& state, Call call) {
  Nodes& n = nodes();
  const int calls = calls_per_run();
  for (auto _ : state) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    const double a0 = cpu_us(n.a_loop), b0 = cpu_us(n.b_loop);
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (Clock::now() - t0 > kRunDeadline) {
        state.SkipWithError(("run deadline passed after " + std::to_string(i) + " calls").c_str());
        return;
      }
      const auto c0 = Clock::now();
      std::string failure = call();
      if (!failure.empty()) {
        state.SkipWithError(("call " + std::to_string(i) + " failed: " + failure).c_str());
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
    }
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["a_cpu_us"] = (cpu_us(n.a_loop) - a0) / static_cast<double>(us.size());
    state.counters["b_cpu_us"] = (cpu_us(n.b_loop) - b0) / static_cast<double>(us.size());
  }
}

void BM_CallApiToPeerEcho(benchmark::State& state) {
  Nodes& n = nodes();
  // The first call dials B; it is not measured.
  KeepAliveClient client(n.api_port);
  if (client.post("/call", n.call_body) != 200) {
    state.SkipWithError(("warm-up call failed: " + client.last_body()).c_str());
    return;
  }
  drive(state, [&]() -> std::string {
    const int status = client.post("/call", n.call_body);
    if (status == 200) return {};
    return "HTTP " + std::to_string(status) + " " + client.last_body();
  });
}
BENCHMARK(BM_CallApiToPeerEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareAgentRequestResponse(benchmark::State& state) {
  Nodes& n = nodes();
  if (!n.bare_echo()) {
    state.SkipWithError("warm-up call failed");
    return;
  }
  drive(state, [&]() -> std::string { return n.bare_echo() ? "" : "no answer in time"; });
}
BENCHMARK(BM_BareAgentRequestResponse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::Watchdog watchdog("call_bench", kProgramDeadline);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nodes().stop();
  std::fflush(stdout);
  std::_Exit(0);  // the node loops' threads are not joined
}
