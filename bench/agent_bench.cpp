// Round trip of an echo call between two agent nodes on loopback (the whole serving runtime:
// admission, handler, checks, session, statistics), against the same exchange as a bare
// request-response of the peer-to-peer stack (one CBOR request and response per stream, the
// same messages, no runtime). Sequential and with 64 calls in flight; p50 and p99 per call.
// Each node runs as the daemon runs it, on a runtime of event loops of its own (as two
// processes would), for the bare exchange as well as the agent call: its host and its tasks on
// loop 0, where a call's work stays. The daemon gives a runtime one loop per core; here both
// nodes share the machine, so each takes ZELK_BENCH_LOOPS loops (4 unless set; 1 gives each
// node a single thread). The callers run on the calling node's loop 0, beside its host, in
// both runs; with ZELK_BENCH_API_CALLERS=1 the agent call's callers are spread over the calling
// node's loops instead, as the local API places its connections (Runtime::place_connection),
// which adds the hops of a call from the API to the host and back.
//
// Beside the rates, each run reports how the kernel scheduled the two loops that do the work
// (loop 0 of each node), read before and after the run: `*_wait_us`, time per call spent
// runnable but waiting for a CPU; `*_cs`, context switches per call, and `*_sleeps`, the
// voluntary ones among them (the loop had nothing to do and was woken); `*_sys_us`, kernel time
// per call; `migrations`, moves of either between CPUs in the run; `steal_us`, time per call
// the hypervisor held up any of the machine's vCPUs. With ZELK_BENCH_WATCH_CPUS=1 also `same_cpu`,
// the share of samples (one every 2 ms, by a thread of its own) in which both had last run on the
// same CPU. When the scheduler stacks both loops on one CPU a run's rate falls to what one core
// gives, whatever the code does (both waits then come near the other side's CPU per call); these
// tell such a run from one where the code itself got slower. ZELK_BENCH_SPLIT_CPUS=1 keeps the two
// nodes' loops on disjoint halves of the CPUs the bench may use (as two processes placed apart
// would be), so that they never share one; the default leaves placement to the kernel, as before.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "agent/remote_call.h"
#include "core/files.h"
#include "net/runtime.h"
#include "p2p/multistream.h"
#include "protocol/exchange.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using Clock = std::chrono::steady_clock;

unsigned bench_loops() {
  if (const char* v = std::getenv("ZELK_BENCH_LOOPS")) {
    const int n = std::atoi(v);
    if (n > 0 && n <= 64) return static_cast<unsigned>(n);
  }
  return 4;
}

// Whether the environment variable `name` is "1" (the bench's switches).
bool switched_on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

bool split_cpus() {
  return switched_on("ZELK_BENCH_SPLIT_CPUS");
}

// Half `half` (0 or 1) of the CPUs this process may run on; all of them when there are fewer
// than two.
cpu_set_t cpu_half(int half) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) return allowed;
  cpu_set_t out;
  CPU_ZERO(&out);
  const std::size_t mid = cpus.size() / 2;
  for (std::size_t i = half == 0 ? 0 : mid; i < (half == 0 ? mid : cpus.size()); ++i)
    CPU_SET(cpus[i], &out);
  return out;
}

// What the kernel's scheduler has done with one thread so far (Linux /proc; zeros elsewhere).
struct SchedCounts {
  double switches = 0;    // voluntary and involuntary context switches
  double sleeps = 0;      // voluntary ones: the thread waited for something and was woken
  double migrations = 0;  // moves between CPUs
  double wait_us = 0;     // time runnable but waiting for a CPU
};

// A /proc file's text; empty when it cannot be read.
std::string proc_text(const std::string& path) {
  auto text = zelk::read_file(path);
  return text ? std::move(*text) : std::string();
}

// The value of `key` in a /proc/<tid>/sched listing ("key  :  value" lines).
double sched_field(const std::string& listing, std::string_view key) {
  for (std::size_t at = listing.find(key); at != std::string::npos;
       at = listing.find(key, at + 1)) {
    const bool line_start = at == 0 || listing[at - 1] == '\n';
    const std::size_t colon = listing.find(':', at);
    if (!line_start || colon == std::string::npos) continue;
    if (listing.find_first_not_of(' ', at + key.size()) != colon) continue;
    return std::atof(listing.c_str() + colon + 1);
  }
  return 0;
}

SchedCounts sched_counts(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string listing = proc_text(task + "/sched");
  SchedCounts c;
  c.switches = sched_field(listing, "nr_switches");
  c.sleeps = sched_field(listing, "nr_voluntary_switches");
  c.migrations = sched_field(listing, "se.nr_migrations");
  // schedstat: time on a CPU, time waiting on a run queue (ns), timeslices.
  std::istringstream stat(proc_text(task + "/schedstat"));
  double run_ns = 0, wait_ns = 0;
  stat >> run_ns >> wait_ns;
  c.wait_us = wait_ns / 1e3;
  return c;
}

// Time the hypervisor held up this machine's vCPUs so far (all CPUs, "steal" of /proc/stat),
// in microseconds; 0 where unknown.
double steal_us() {
  std::istringstream stat(proc_text("/proc/stat"));
  std::string cpu;
  double v[8] = {};
  stat >> cpu;
  for (double& x : v) stat >> x;
  return v[7] * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU a thread last ran on and its time on a CPU so far (ns), from /proc/self/task/<tid>;
// -1 when unknown.
std::pair<int, double> last_cpu(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = proc_text(task + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {-1, 0};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 39 of the line ("processor") is the 37th after the command name.
  for (int i = 0; i < 37 && fields >> field; ++i) {
  }
  double run_ns = 0;
  std::istringstream(proc_text(task + "/schedstat")) >> run_ns;
  return {field.empty() ? -1 : std::atoi(field.c_str()), run_ns};
}

// Samples, every 2 ms until destroyed, whether two threads that both ran since the last sample
// last ran on the same CPU.
class SameCpuWatch {
 public:
  SameCpuWatch(pid_t a, pid_t b) : thread_([this, a, b] { watch(a, b); }) {}
  ~SameCpuWatch() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Share of the samples with both on one CPU (0 when there were none).
  double share() const {
    std::lock_guard lock(m_);
    return samples_ ? static_cast<double>(same_) / static_cast<double>(samples_) : 0;
  }

 private:
  void watch(pid_t a, pid_t b) {
    double ran_a = last_cpu(a).second, ran_b = last_cpu(b).second;
    std::unique_lock lock(m_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return done_; })) {
      const auto [cpu_a, now_a] = last_cpu(a);
      const auto [cpu_b, now_b] = last_cpu(b);
      if (now_a > ran_a && now_b > ran_b && cpu_a >= 0 && cpu_b >= 0) {
        ++samples_;
        if (cpu_a == cpu_b) ++same_;
      }
      ran_a = now_a;
      ran_b = now_b;
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::size_t samples_ = 0, same_ = 0;
  std::thread thread_;
};

bool watch_cpus() {
  return switched_on("ZELK_BENCH_WATCH_CPUS");
}

// A node's runtime, run by a thread of the bench until destroyed.
struct Node {
  net::Runtime rt{bench_loops()};
  std::thread thread{[this] { rt.run(); }};
  // Each loop's thread id, for the scheduler figures.
  std::vector<pid_t> tids;
  // Names each loop's thread "<name>-<loop>", so that a profile tells the nodes and loops apart;
  // with ZELK_BENCH_SPLIT_CPUS=1 keeps them on half `half` of the CPUs.
  Node(const char* name, int half) : tids(rt.size()) {
    const bool split = split_cpus();
    const cpu_set_t cpus = cpu_half(half);
    for (std::size_t i = 0; i < rt.size(); ++i) {
      std::string text = std::string(name) + "-" + std::to_string(i);
      text.resize(std::min<std::size_t>(text.size(), 15));
      std::promise<void> named;
      asio::post(rt.executor(i), [&] {
        ::pthread_setname_np(::pthread_self(), text.c_str());
        if (split) ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
        tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
        named.set_value();
      });
      named.get_future().get();
    }
  }
  ~Node() {
    rt.stop();
    thread.join();
  }
  asio::any_io_executor home() const { return rt.executor(0); }
  // Runs the coroutine make() on loop 0 and waits for its result (an exception it throws
  // comes out here).
  template <class F>
  auto run(F make) {
    using T = typename decltype(make())::value_type;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(home(), make(), asio::use_future).get();
    } else {
      std::optional<T> out;
      auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await make()); };
      asio::co_spawn(home(), body(), asio::use_future).get();
      return std::move(*out);
    }
  }
  // Kernel time loop 0's thread has used so far, in microseconds (the kernel splits a thread's
  // time between user and kernel by sampling, so this is coarse over short runs).
  double loop0_sys_us() {
    std::promise<double> p;
    asio::post(rt.executor(0), [&p] {
      rusage u{};
      ::getrusage(RUSAGE_THREAD, &u);
      p.set_value(static_cast<double>(u.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(u.ru_stime.tv_usec));
    });
    return p.get_future().get();
  }
  // CPU time each loop's thread has used so far, in microseconds.
  std::vector<double> loop_cpu_us() {
    std::vector<double> us(rt.size());
    for (std::size_t i = 0; i < rt.size(); ++i) {
      std::promise<double> p;
      asio::post(rt.executor(i), [&p] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        p.set_value(static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3);
      });
      us[i] = p.get_future().get();
    }
    return us;
  }
};

constexpr int kCalls = 10'000;

// ZELK_BENCH_PROBE=1: before and after each run at 64 in flight, loop 0 of each node runs a
// fixed piece of CPU work (arithmetic and reads over 4 MiB) and the bench reports its CPU time
// in milliseconds (`*_probe_ms`, the mean of the two). On a machine whose vCPUs run at a speed
// that changes with what else the host runs, the same work takes more CPU time in a slow spell:
// a run whose CPU per call rose with its probe's time was slowed by the machine, not the code.
bool probing() {
  return switched_on("ZELK_BENCH_PROBE");
}

double probe_ms(Node& node) {
  static std::vector<std::uint32_t> table(1u << 20, 1);
  std::promise<double> p;
  asio::post(node.rt.executor(0), [&p] {
    auto now = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double t0 = now();
    std::uint64_t x = 1, sum = 0;
    for (int i = 0; i < 2'000'000; ++i) {
      x = x * 2862933555777941757ull + 3037000493ull;
      sum += table[(x >> 40) & (table.size() - 1)] + (x >> 7) * (x >> 3);
    }
    benchmark::DoNotOptimize(sum);
    p.set_value(now() - t0);
  });
  return p.get_future().get();
}

struct Probe {
  Node& server;
  Node& client;
  bool on = probing();
  double server_ms = on ? probe_ms(server) : 0, client_ms = on ? probe_ms(client) : 0;
  void report(benchmark::State& state) {
    if (!on) return;
    state.counters["server_probe_ms"] = (server_ms + probe_ms(server)) / 2;
    state.counters["client_probe_ms"] = (client_ms + probe_ms(client)) / 2;
  }
};
constexpr const char* kBareProtocol = "/bench/agent/1.0.0";

// CPU per call of each side's threads (all loops; loop 0's share apart): the figure that says
// which side saturates first, and one that a loaded machine disturbs less than the rates.
// Beside it, the scheduler figures of both nodes' loop 0.
struct ThreadCpu {
  Node& server;
  Node& client;
  std::vector<double> server0 = server.loop_cpu_us(), client0 = client.loop_cpu_us();
  double server_sys0 = server.loop0_sys_us(), client_sys0 = client.loop0_sys_us();
  double steal0 = steal_us();
  SchedCounts server_sched = sched_counts(server.tids[0]),
              client_sched = sched_counts(client.tids[0]);
  // Only on request: the watch is one more thread waking every 2 ms beside the loops.
  std::optional<SameCpuWatch> same_cpu =
      watch_cpus() ? std::make_optional<SameCpuWatch>(server.tids[0], client.tids[0])
                   : std::nullopt;
  void report(benchmark::State& state, std::size_t calls) const {
    const auto n = static_cast<double>(calls);
    const SchedCounts server_now = sched_counts(server.tids[0]),
                      client_now = sched_counts(client.tids[0]);
    if (same_cpu) state.counters["same_cpu"] = same_cpu->share();
    state.counters["server_wait_us"] = (server_now.wait_us - server_sched.wait_us) / n;
    state.counters["client_wait_us"] = (client_now.wait_us - client_sched.wait_us) / n;
    state.counters["server_cs"] = (server_now.switches - server_sched.switches) / n;
    state.counters["client_cs"] = (client_now.switches - client_sched.switches) / n;
    state.counters["server_sleeps"] = (server_now.sleeps - server_sched.sleeps) / n;
    state.counters["client_sleeps"] = (client_now.sleeps - client_sched.sleeps) / n;
    state.counters["server_sys_us"] = (server.loop0_sys_us() - server_sys0) / n;
    state.counters["client_sys_us"] = (client.loop0_sys_us() - client_sys0) / n;
    state.counters["steal_us"] = (steal_us() - steal0) / n;
    state.counters["migrations"] = server_now.migrations - server_sched.migrations +
                                   client_now.migrations - client_sched.migrations;
    auto count = [&](Node& node, const std::vector<double>& before, const std::string& name) {
      const std::vector<double> after = node.loop_cpu_us();
      double all = 0;
      for (std::size_t i = 0; i < after.size(); ++i) all += after[i] - before[i];
      state.counters[name + "_cpu_us"] = all / n;
      state.counters[name + "_loop0_cpu_us"] = (after[0] - before[0]) / n;
    };
    count(server, server0, "server");
    count(client, client0, "client");
  }
};

void report(benchmark::State& state, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["calls_per_s"] = static_cast<double>(us.size()) / seconds;
}

template <class Call>
asio::awaitable<void> worker(std::atomic<int>* left, std::vector<double>* us, Call* call) {
  while (left->fetch_sub(1) > 0) {
    const auto t0 = Clock::now();
    co_await (*call)();
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// ZELK_BENCH_API_CALLERS=1: the agent call's callers stand for clients of the local API.
bool api_callers() {
  return switched_on("ZELK_BENCH_API_CALLERS");
}

// `workers` coroutines share kCalls calls; each call's latency in microseconds. With `spread`
// each worker stands for a client of the local API, placed as the API places a connection;
// without, all run on loop 0 (a host's own calls must run on its executor).
template <class Call>
std::vector<double> drive(Node& node, int workers, bool spread, Call call) {
  std::vector<std::vector<double>> us(static_cast<std::size_t>(workers));
  std::atomic<int> left{kCalls};
  std::vector<std::future<void>> done;
  for (int i = 0; i < workers; ++i) {
    std::shared_ptr<void> hold;
    const asio::any_io_executor where = spread ? node.rt.place_connection(hold) : node.home();
    auto placed = [](std::shared_ptr<void> hold,
                     asio::awaitable<void> work) -> asio::awaitable<void> {
      co_await std::move(work);
      hold.reset();
    };
    done.push_back(asio::co_spawn(
        where, placed(std::move(hold), worker(&left, &us[static_cast<std::size_t>(i)], &call)),
        asio::use_future));
  }
  for (auto& f : done) f.get();
  std::vector<double> all;
  all.reserve(kCalls);
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  return all;
}

struct Nodes {
  // One directory per process, so that runs side by side do not share (and remove) one home.
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("zelk-agent-bench-" + std::to_string(::getpid()));
  Node server_loop{"agent-server", 0}, client_loop{"agent-client", 1};
  std::optional<agent::node::AgentNode> server, client;

  Nodes() {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZELK_RATE_LIMIT_PER_SEC", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS", "0", 1);
    ::setenv("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", "0", 1);
    server.emplace(start(server_loop, {}));
    server->state()->caps.register_capability(
        std::make_shared<agent::capability::EchoCapability>());
    auto addrs = server_loop.run([&]() { return server->state()->transport->get_listen_addrs(); });
    auto addr = *p2p::Multiaddr::parse(addrs->at(0).to_string() + "/p2p/" +
                                       server->state()->local_peer_text);
    client.emplace(start(client_loop, {addr}));
  }
  ~Nodes() {
    client_loop.run([&]() { return agent::node::AgentNode::shutdown(std::move(*client)); });
    server_loop.run([&]() { return agent::node::AgentNode::shutdown(std::move(*server)); });
    std::filesystem::remove_all(home);
  }
  static agent::node::AgentNode start(Node& loop, std::vector<p2p::Multiaddr> bootstrap) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.enable_relay_client = false;
    auto r = loop.run(
        [&]() { return agent::node::AgentNode::start(loop.home(), cfg, std::nullopt, false); });
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  asio::awaitable<void> echo() {
    nlohmann::json input = {{"text", "ping"}};
    auto calling = agent::remote_call::call_remote(client->state(), server->state()->local_peer_id,
                                                   "echo", std::move(input), std::nullopt);
    auto out = co_await std::move(calling);
    if (!out) throw std::runtime_error(out.error().message());
  }
};

void BM_AgentEchoCall(benchmark::State& state) {
  Nodes nodes;
  for (auto _ : state) {
    Probe probe{nodes.server_loop, nodes.client_loop};
    const auto t0 = Clock::now();
    const ThreadCpu cpu{nodes.server_loop, nodes.client_loop};
    auto us = drive(nodes.client_loop, static_cast<int>(state.range(0)), api_callers(),
                    [&] { return nodes.echo(); });
    cpu.report(state, us.size());
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
    probe.report(state);
  }
}
BENCHMARK(BM_AgentEchoCall)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same request and answer over the stack alone: a responder that echoes the task's input.
struct BareHosts {
  Node server_loop{"bare-server", 0}, client_loop{"bare-client", 1};
  std::optional<p2p::Host> server, client;
  p2p::PeerId server_id;
  BareHosts() {
    server_loop.run([&]() -> asio::awaitable<void> {
      server.emplace(server_loop.home(), p2p::HostConfig{});
      server->set_stream_handler(
          kBareProtocol, [](p2p::IncomingStream in) -> asio::awaitable<void> {
            auto req = co_await protocol::read_message<protocol::AgentRequest>(
                *in.stream, protocol::kRequestLimit);
            if (!req) co_return;
            auto& t = std::get<protocol::TaskRequest>(*req);
            protocol::AgentResponse resp =
                protocol::TaskCompleted{t.task_id, t.input, "ping", std::nullopt, {}};
            co_await protocol::respond(*in.stream, resp);
          });
      auto listen = server->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      auto listening = co_await std::move(listen);
      auto addr = listening->at(0);
      addr.push_p2p(server->local_peer_id());
      server_id = server->local_peer_id();
      asio::co_spawn(server_loop.home(), bench::drain(*server), asio::detached);
      client_loop.run([&]() -> asio::awaitable<void> {
        client.emplace(client_loop.home(), p2p::HostConfig{});
        asio::co_spawn(client_loop.home(), bench::drain(*client), asio::detached);
        auto dialing = client->dial(addr);
        co_await std::move(dialing);
      });
    });
  }
  ~BareHosts() {
    client_loop.run([&]() -> asio::awaitable<void> { co_await client->shutdown(); });
    server_loop.run([&]() -> asio::awaitable<void> { co_await server->shutdown(); });
  }
  asio::awaitable<void> echo() {
    protocol::TaskRequest t;
    t.task_id = "bench";
    t.capability = "echo";
    t.input = {{"text", "ping"}};
    const protocol::AgentRequest req(std::move(t));
    // As the stack's request-response requester does: the protocol is proposed lazily, in
    // front of the request, and its acceptance read before the response.
    static const Bytes proposal = p2p::multistream::encode_proposal(kBareProtocol);
    auto opening = client->open_unnegotiated_stream_to_kept(server_id);
    auto s = co_await std::move(opening);
    if (!s) throw std::runtime_error(s.error().message());
    net::ByteStream& stream = *s->stream;
    auto proposing = net::write_all(stream, proposal);
    auto proposed = co_await std::move(proposing);
    if (!proposed) throw std::runtime_error(proposed.error().message());
    auto sending = protocol::write_message(stream, req);
    auto sent = co_await std::move(sending);
    if (!sent) throw std::runtime_error(sent.error().message());
    auto ec = co_await stream.shutdown_write();
    if (ec) throw std::runtime_error(ec.message());
    auto answering = client->read_lazy_answer(stream, kBareProtocol);
    auto answer = co_await std::move(answering);
    if (!answer) throw std::runtime_error(answer.error().message());
    auto reading =
        protocol::read_message<protocol::AgentResponse>(stream, protocol::kResponseLimit);
    auto r = co_await std::move(reading);
    if (!r) throw std::runtime_error(r.error().message());
  }
};

void BM_BareRequestResponse(benchmark::State& state) {
  BareHosts hosts;
  for (auto _ : state) {
    Probe probe{hosts.server_loop, hosts.client_loop};
    const auto t0 = Clock::now();
    const ThreadCpu cpu{hosts.server_loop, hosts.client_loop};
    auto us = drive(hosts.client_loop, static_cast<int>(state.range(0)), false,
                    [&] { return hosts.echo(); });
    cpu.report(state, us.size());
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
    probe.report(state);
  }
}
BENCHMARK(BM_BareRequestResponse)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ZELK_BENCH_PAIRED_ROUNDS=<n>: n rounds of the agent call, each followed at once by a round of
// the bare exchange, both pairs of nodes alive throughout, 64 calls in flight; one line per
// round on stderr (each side's loop-0 CPU per call, rate, the agent's share of bare). Then n
// such pairs of rounds one call at a time ("paired-seq": each side's p50 and their gap, and the
// CPU per call of each node's loop 0). A machine whose speed changes between the two benchmarks
// of a plain run (which lie a second or more apart) shows here as rounds that rise and fall
// together. Off by default; the benchmarks above do not depend on it.
void paired_rounds() {
  const char* v = std::getenv("ZELK_BENCH_PAIRED_ROUNDS");
  const int rounds = v ? std::atoi(v) : 0;
  if (rounds <= 0) return;
  Nodes nodes;
  BareHosts hosts;
  struct Round {
    double server_us, client_us, calls_per_s, p50_us;
  };
  auto measure = [](Node& server, Node& client, int in_flight, auto call) {
    const double server0 = server.loop_cpu_us()[0], client0 = client.loop_cpu_us()[0];
    const auto t0 = Clock::now();
    auto us = drive(client, in_flight, false, call);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto n = static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    return Round{(server.loop_cpu_us()[0] - server0) / n, (client.loop_cpu_us()[0] - client0) / n,
                 n / seconds, us[us.size() / 2]};
  };
  auto agent_call = [&] { return nodes.echo(); };
  auto bare_call = [&] { return hosts.echo(); };
  for (int round = 0; round < rounds; ++round) {
    const Round agent = measure(nodes.server_loop, nodes.client_loop, 64, agent_call);
    const Round bare = measure(hosts.server_loop, hosts.client_loop, 64, bare_call);
    std::fprintf(stderr,
                 "paired %d agent server %.2f client %.2f calls_per_s %.0f bare server %.2f "
                 "client %.2f calls_per_s %.0f share %.2f\n",
                 round, agent.server_us, agent.client_us, agent.calls_per_s, bare.server_us,
                 bare.client_us, bare.calls_per_s, agent.calls_per_s / bare.calls_per_s);
  }
  for (int round = 0; round < rounds; ++round) {
    const Round agent = measure(nodes.server_loop, nodes.client_loop, 1, agent_call);
    const Round bare = measure(hosts.server_loop, hosts.client_loop, 1, bare_call);
    std::fprintf(stderr,
                 "paired-seq %d agent p50 %.1f server %.1f client %.1f bare p50 %.1f server %.1f "
                 "client %.1f gap %+.1f\n",
                 round, agent.p50_us, agent.server_us, agent.client_us, bare.p50_us, bare.server_us,
                 bare.client_us, agent.p50_us - bare.p50_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  paired_rounds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
