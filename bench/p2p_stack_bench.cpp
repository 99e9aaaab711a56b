// The peer-to-peer stack against plain TCP on the same loopback: bulk throughput over one
// stream, round-trip time of a 32-byte ping, and the time from dial to identified.
// Each side runs on its own thread and io_context, as two processes would.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "net/tcp_stream.h"
#include "p2p/identify.h"
#include "p2p/noise.h"
#include "p2p/raw_streams.h"
#include "p2p/yamux.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using bench::Loop;
using bench::pour;
using bench::sink;

constexpr std::size_t kTransfer = 64 * 1024 * 1024;
constexpr const char* kSink = "/bench/sink/1.0.0";

// The transfer rate in bytes of 1000s (bytes_per_second counts in 1024s), to set beside
// `openssl speed`, whose figures are in 1000s of bytes.
void report_decimal_rate(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.counters["decimal_bytes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// The machine's CPU time so far, all CPUs together, from the first line of /proc/stat, in
// seconds: the time spent running anything, and the time the hypervisor held the vCPUs up
// (steal). Zeroes where unknown.
struct MachineCpu {
  double busy = 0, steal = 0;
};
MachineCpu machine_cpu() {
  MachineCpu m;
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return m;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                  &iowait, &irq, &softirq, &steal) == 8) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    m.busy = static_cast<double>(user + nice + system + irq + softirq) / tick;
    m.steal = static_cast<double>(steal) / tick;
  }
  std::fclose(f);
  return m;
}

// CPU time of the two loops' threads over the timed iterations, as a share of the wall time:
// the counters send_cpu and recv_cpu tell whether a side is busy (near 1) or waits, and
// other_cpu is the rest of the process (the threads that help with encryption; the
// benchmark's own thread only waits), in cores. Beside them, what the rest of the machine
// did meanwhile, in cores: machine_others_cpu, the CPU time of every other process (a bulk
// transfer keeps four or five threads of this one busy, so on a machine whose other work
// leaves fewer cores free its rate falls whatever the code does), and machine_steal_cpu, the
// time the hypervisor held up the machine's vCPUs.
class SideCpu {
 public:
  void start(Loop& sender, Loop& receiver) {
    send_start_ = thread_cpu(sender);
    recv_start_ = thread_cpu(receiver);
    process_start_ = process_cpu();
    machine_start_ = machine_cpu();
    wall_start_ = std::chrono::steady_clock::now();
  }
  void stop(Loop& sender, Loop& receiver) {
    wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    const MachineCpu machine = machine_cpu();
    const double process = process_cpu() - process_start_;
    const double send = thread_cpu(sender) - send_start_;
    const double recv = thread_cpu(receiver) - recv_start_;
    send_ += send;
    recv_ += recv;
    other_ += std::max(0.0, process - send - recv);
    others_ += std::max(0.0, machine.busy - machine_start_.busy - process);
    steal_ += machine.steal - machine_start_.steal;
  }
  void report(benchmark::State& state) const {
    if (wall_ <= 0) return;
    state.counters["send_cpu"] = send_ / wall_;
    state.counters["recv_cpu"] = recv_ / wall_;
    state.counters["other_cpu"] = other_ / wall_;
    report_machine(state);
  }
  // For bulk transfers: CPU milliseconds per MiB moved, of the sender's and the receiver's
  // loop threads and of the rest of the process (the helpers). Unlike the rates, these hold
  // steady on a busy machine, where the threads wait for a core as much as for each other.
  void report_per_mib(benchmark::State& state, double bytes) const {
    if (bytes <= 0) return;
    const double mib = bytes / (1024.0 * 1024.0);
    state.counters["send_ms_per_mib"] = 1e3 * send_ / mib;
    state.counters["recv_ms_per_mib"] = 1e3 * recv_ / mib;
    state.counters["other_ms_per_mib"] = 1e3 * other_ / mib;
  }
  // For round trips: CPU microseconds of each side per round trip (the pinger's, the
  // echoer's), steadier than the round trip itself on a busy machine.
  void report_per_round_trip(benchmark::State& state, double round_trips) const {
    if (round_trips <= 0) return;
    state.counters["pinger_cpu_us"] = 1e6 * send_ / round_trips;
    state.counters["echoer_cpu_us"] = 1e6 * recv_ / round_trips;
    report_machine(state);
  }

 private:
  // Seconds of CPU on `clock` so far.
  static double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  // The CPU of the thread that runs `loop`, read on that thread.
  static double thread_cpu(Loop& loop) {
    return loop.run(
        []() -> asio::awaitable<double> { co_return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); });
  }
  static double process_cpu() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
  void report_machine(benchmark::State& state) const {
    if (wall_ <= 0) return;
    state.counters["machine_others_cpu"] = others_ / wall_;
    state.counters["machine_steal_cpu"] = steal_ / wall_;
  }
  double send_start_ = 0, recv_start_ = 0, process_start_ = 0;
  MachineCpu machine_start_;
  double send_ = 0, recv_ = 0, other_ = 0, others_ = 0, steal_ = 0, wall_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
};

// Sends back every 32 bytes it reads.
asio::awaitable<void> echo32(net::ByteStream& s) {
  std::array<std::uint8_t, 32> buf{};
  for (;;) {
    auto r = co_await p2p::detail::read_exact(s, buf);
    if (!r) break;
    auto w = co_await net::write_all(s, buf);
    if (!w) break;
  }
}

// ZELK_BENCH_EXTRA_PINGS=<n>: n round trips more before the timed ones, so that two runs under
// callgrind (n = 0 and n > 0) give the instructions of one round trip by their difference.
int extra_pings() {
  const char* v = std::getenv("ZELK_BENCH_EXTRA_PINGS");
  return v ? std::atoi(v) : 0;
}

template <class RoundTrip>
void run_extra_pings(Loop& loop, RoundTrip round_trip) {
  const int n = extra_pings();
  if (n <= 0) return;
  loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto one = round_trip();
      co_await std::move(one);
    }
  });
}

// ---- plain TCP ----

// The server side's task (echo or sink) is waited for before the streams go, so that it never
// touches a destroyed stream.
struct TcpPair {
  Loop server, client;
  std::unique_ptr<net::TcpStream> a, b;
  std::future<void> served;
  ~TcpPair() {
    if (served.valid()) served.wait();
  }
  explicit TcpPair(bool pinger) {
    tcp::acceptor acc(server.io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket cs(client.io);
    cs.connect(acc.local_endpoint());
    cs.set_option(tcp::no_delay(true));
    tcp::socket ss = acc.accept();
    ss.set_option(tcp::no_delay(true));
    a = std::make_unique<net::TcpStream>(std::move(cs));
    b = std::make_unique<net::TcpStream>(std::move(ss));
    auto& srv = *b;
    if (pinger) {
      served = asio::co_spawn(server.io, echo32(srv), asio::use_future);
    }
  }
};

void BM_TcpThroughput(benchmark::State& state) {
  SideCpu cpu;
  for (auto _ : state) {
    TcpPair p(false);
    cpu.start(p.client, p.server);
    p.served = asio::co_spawn(p.server.io, sink(*p.b), asio::use_future);
    p.client.run([&] { return pour(*p.a, kTransfer); });
    p.served.wait();
    cpu.stop(p.client, p.server);
  }
  cpu.report(state);
  cpu.report_per_mib(state, static_cast<double>(state.iterations()) * kTransfer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  report_decimal_rate(state, kTransfer);
}

asio::awaitable<void> tcp_round_trip(net::ByteStream& s, std::array<std::uint8_t, 32>& payload) {
  co_await net::write_all(s, payload);
  co_await p2p::detail::read_exact(s, payload);
}

void BM_TcpPingRtt(benchmark::State& state) {
  TcpPair p(true);
  std::array<std::uint8_t, 32> payload{};
  run_extra_pings(p.client, [&] { return tcp_round_trip(*p.a, payload); });
  SideCpu cpu;
  cpu.start(p.client, p.server);
  bench::time_round_trips(state, p.client, [&] { return tcp_round_trip(*p.a, payload); });
  cpu.stop(p.client, p.server);
  cpu.report_per_round_trip(state, static_cast<double>(state.iterations()) * bench::kPingBatch);
  p.a->reset();
}

// ---- the stack: two hosts ----

struct HostPair {
  Loop server_loop, client_loop;
  std::optional<p2p::Host> server, client;
  std::optional<p2p::identify::Behaviour> server_id, client_id;
  std::optional<p2p::ping::Behaviour> server_ping;
  p2p::Multiaddr addr;

  HostPair() {
    server_loop.run([&]() -> asio::awaitable<void> {
      server.emplace(server_loop.io.get_executor(), p2p::HostConfig{});
      server_id.emplace(*server, p2p::identify::Config{});
      server_ping.emplace(*server, p2p::ping::Config{1h, 20s});
      server->set_stream_handler(kSink, [](p2p::IncomingStream in) -> asio::awaitable<void> {
        co_await sink(*in.stream);
      });
      auto listening = co_await server->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      addr = listening->at(0);
      addr.push_p2p(server->local_peer_id());
      asio::co_spawn(server_loop.io, bench::drain(*server), asio::detached);
    });
    client_loop.run([&]() -> asio::awaitable<void> {
      client.emplace(client_loop.io.get_executor(), p2p::HostConfig{});
      client_id.emplace(*client, p2p::identify::Config{});
      asio::co_spawn(client_loop.io, bench::drain(*client), asio::detached);
      co_return;
    });
  }
  ~HostPair() {
    client_loop.run([&]() -> asio::awaitable<void> { co_await client->shutdown(); });
    server_loop.run([&]() -> asio::awaitable<void> { co_await server->shutdown(); });
  }
};

void BM_StackThroughput(benchmark::State& state) {
  HostPair hp;
  SideCpu cpu;
  for (auto _ : state) {
    cpu.start(hp.client_loop, hp.server_loop);
    hp.client_loop.run([&]() -> asio::awaitable<void> {
      auto s = co_await p2p::raw_streams::open(*hp.client, hp.server->local_peer_id(), kSink);
      if (!s) {
        auto dial = co_await hp.client->dial(hp.addr);
        s = co_await p2p::raw_streams::open(*hp.client, hp.server->local_peer_id(), kSink);
      }
      if (!s) throw std::runtime_error(s.error().message());
      co_await pour(**s, kTransfer);
    });
    cpu.stop(hp.client_loop, hp.server_loop);
  }
  cpu.report(state);
  cpu.report_per_mib(state, static_cast<double>(state.iterations()) * kTransfer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  report_decimal_rate(state, kTransfer);
}

void BM_StackPingRtt(benchmark::State& state) {
  HostPair hp;
  std::unique_ptr<net::ByteStream> stream;
  hp.client_loop.run([&]() -> asio::awaitable<void> {
    co_await hp.client->dial(hp.addr);
    std::vector<std::string> protos{std::string(p2p::ping::kProtocolId)};
    auto s = co_await hp.client->open_stream(hp.server->local_peer_id(), std::move(protos));
    if (!s) throw std::runtime_error(s.error().message());
    stream = std::move(s->stream);
  });
  run_extra_pings(hp.client_loop, [&] { return bench::ping_round_trip(*stream); });
  SideCpu cpu;
  cpu.start(hp.client_loop, hp.server_loop);
  bench::time_round_trips(state, hp.client_loop, [&] { return bench::ping_round_trip(*stream); });
  cpu.stop(hp.client_loop, hp.server_loop);
  cpu.report_per_round_trip(state, static_cast<double>(state.iterations()) * bench::kPingBatch);
  hp.client_loop.run([&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  });
}

// Dial to identified: a fresh connection each time, closed afterwards.
void BM_StackDialToIdentified(benchmark::State& state) {
  HostPair hp;
  for (auto _ : state) {
    hp.client_loop.run([&]() -> asio::awaitable<void> {
      auto peer = co_await hp.client->dial(hp.addr);
      if (!peer) throw std::runtime_error(peer.error().message());
      // Identify runs as the connection's first exchange: opening our own identify stream
      // and reading the answer is the same round trip.
      std::vector<std::string> protos{std::string(p2p::identify::kProtocolId)};
      auto s = co_await hp.client->open_stream(*peer, std::move(protos), false);
      if (!s) throw std::runtime_error(s.error().message());
      auto info = co_await p2p::identify::read_info(*s->stream);
      if (!info) throw std::runtime_error(info.error().message());
      co_await hp.client->disconnect(*peer);
      for (int i = 0; i < 1000 && !(co_await hp.client->connected_peers()).empty(); ++i)
        co_await bench::sleep_for(100us);
    });
  }
}

// Yamux alone (no Noise) over TCP, to separate multiplexing from encryption costs.
void BM_YamuxOnlyThroughput(benchmark::State& state) {
  SideCpu cpu;
  for (auto _ : state) {
    TcpPair p(false);
    cpu.start(p.client, p.server);
    auto server = p2p::yamux::Session::start(p.server.io.get_executor(), std::move(p.b),
                                             p2p::yamux::Mode::server);
    auto client = p2p::yamux::Session::start(p.client.io.get_executor(), std::move(p.a),
                                             p2p::yamux::Mode::client);
    asio::co_spawn(
        p.server.io,
        [server]() -> asio::awaitable<void> {
          auto s = co_await server->accept_stream();
          if (s) co_await sink(**s);
        },
        asio::detached);
    p.client.run([&]() -> asio::awaitable<void> {
      auto s = co_await client->open_stream();
      if (s) co_await pour(**s, kTransfer);
      client->abort();
    });
    cpu.stop(p.client, p.server);
    p.server.run([&]() -> asio::awaitable<void> {
      server->abort();
      co_return;
    });
  }
  cpu.report(state);
  cpu.report_per_mib(state, static_cast<double>(state.iterations()) * kTransfer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  report_decimal_rate(state, kTransfer);
}

// One core sealing and opening Noise transport messages of the largest size, in memory: the
// in-process counterpart of `openssl speed -evp chacha20-poly1305`.
void BM_NoiseSeal(benchmark::State& state) {
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState c;
  c.set_key(key);
  std::vector<std::uint8_t> plain(state.range(0), 0x5a);
  std::vector<std::uint8_t> sealed(p2p::noise::kMaxFrame);
  for (auto _ : state) {
    auto r = c.encrypt({}, plain, sealed.data());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// A write's batch of messages of the largest size, sealed in one call.
void BM_NoiseSealBatch(benchmark::State& state) {
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState c;
  c.set_key(key);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> plain(p2p::noise::kMaxPlaintext, 0x5a);
  std::vector<std::uint8_t> sealed(count * p2p::noise::kMaxFrame);
  std::span<const std::uint8_t> part[1] = {plain};
  std::vector<p2p::noise::CipherState::SealItem> items;
  for (std::size_t i = 0; i < count; ++i)
    items.push_back({part, sealed.data() + i * p2p::noise::kMaxFrame});
  for (auto _ : state) {
    auto r = c.encrypt_batch(items);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * plain.size()));
}

// A write of the stream as the multiplexer hands it over: 16 KiB frames behind their 12-byte
// headers, 256 KiB in all, sealed into messages of the largest size as one batch.
void BM_NoiseSealFrames(benchmark::State& state) {
  constexpr std::size_t kFrame = 16 * 1024;
  constexpr std::size_t kHeader = 12;
  constexpr std::size_t kWrite = 256 * 1024;
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState c;
  c.set_key(key);
  std::vector<std::uint8_t> payload(kWrite, 0x5a);
  std::array<std::uint8_t, kHeader> header{};
  std::vector<std::span<const std::uint8_t>> parts;
  for (std::size_t at = 0; at < kWrite; at += kFrame) {
    parts.emplace_back(header);
    parts.emplace_back(payload.data() + at, kFrame);
  }
  // Cut into messages of at most kMaxPlaintext bytes, the way the stream cuts a write.
  std::vector<std::vector<std::span<const std::uint8_t>>> messages(1);
  std::size_t in_message = 0;
  std::size_t plain = 0;
  for (auto part : parts) {
    while (!part.empty()) {
      if (in_message == p2p::noise::kMaxPlaintext) {
        messages.emplace_back();
        in_message = 0;
      }
      std::size_t take = std::min(part.size(), p2p::noise::kMaxPlaintext - in_message);
      messages.back().push_back(part.first(take));
      part = part.subspan(take);
      in_message += take;
      plain += take;
    }
  }
  std::vector<std::uint8_t> sealed(messages.size() * p2p::noise::kMaxFrame);
  std::vector<p2p::noise::CipherState::SealItem> items;
  for (std::size_t i = 0; i < messages.size(); ++i)
    items.push_back({messages[i], sealed.data() + i * p2p::noise::kMaxFrame});
  for (auto _ : state) {
    auto r = c.encrypt_batch(items);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}

// One message of the largest size gathered from 16 KiB frames behind their 12-byte headers,
// sealed by the calling thread alone: the event-loop thread's own part of a write.
void BM_NoiseSealGather(benchmark::State& state) {
  constexpr std::size_t kFrame = 16 * 1024;
  constexpr std::size_t kHeader = 12;
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState c;
  c.set_key(key);
  std::vector<std::uint8_t> payload(p2p::noise::kMaxPlaintext, 0x5a);
  std::array<std::uint8_t, kHeader> header{};
  std::vector<std::span<const std::uint8_t>> parts;
  // The message starts inside a frame, as most messages of a long write do.
  std::size_t at = 0;
  std::size_t plain = 0;
  for (std::size_t in_frame = kFrame / 3; plain < p2p::noise::kMaxPlaintext;) {
    std::size_t take = std::min(kFrame - in_frame, p2p::noise::kMaxPlaintext - plain);
    parts.emplace_back(payload.data() + at, take);
    at += take;
    plain += take;
    in_frame = 0;
    if (plain == p2p::noise::kMaxPlaintext) break;
    take = std::min(kHeader, p2p::noise::kMaxPlaintext - plain);
    parts.emplace_back(header.data(), take);
    plain += take;
  }
  std::vector<std::uint8_t> sealed(p2p::noise::kMaxFrame);
  for (auto _ : state) {
    auto r = c.encrypt_gather(parts, sealed.data());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}

void BM_NoiseOpen(benchmark::State& state) {
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState send, recv;
  send.set_key(key);
  recv.set_key(key);
  std::vector<std::uint8_t> plain(p2p::noise::kMaxPlaintext, 0x5a);
  std::vector<std::uint8_t> sealed(p2p::noise::kMaxFrame);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = send.encrypt({}, plain, sealed.data());
    state.ResumeTiming();
    auto r = recv.decrypt({}, sealed, plain.data());
    if (!s || !r) state.SkipWithError("noise message did not open");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// A read's batch of messages of the largest size, opened in one call the way the stream opens
// them (helpers share it, and may be given up on): the CPU time is the calling thread's part.
void BM_NoiseOpenBatch(benchmark::State& state) {
  std::array<std::uint8_t, p2p::noise::kKeySize> key{};
  p2p::noise::CipherState send, recv;
  send.set_key(key);
  recv.set_key(key);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> plain(p2p::noise::kMaxPlaintext, 0x5a);
  // Messages sealed ahead, enough for every iteration, as each takes the next nonces.
  constexpr std::size_t kRounds = 64;
  auto sealed = std::make_shared<std::vector<std::vector<std::uint8_t>>>(kRounds * count);
  for (auto& m : *sealed) {
    auto r = send.encrypt({}, plain, m);
    if (!r) state.SkipWithError("noise message did not seal");
  }
  std::vector<std::uint8_t> opened(count * p2p::noise::kMaxPlaintext);
  std::vector<p2p::noise::CipherState::OpenItem> items(count);
  std::size_t round = 0;
  for (auto _ : state) {
    if (round == kRounds) {
      state.PauseTiming();
      recv = p2p::noise::CipherState();
      recv.set_key(key);
      round = 0;
      state.ResumeTiming();
    }
    for (std::size_t i = 0; i < count; ++i)
      items[i] = {(*sealed)[round * count + i], opened.data() + i * p2p::noise::kMaxPlaintext};
    ++round;
    bool gave_up = false;
    auto r = recv.decrypt_batch(items, sealed, &gave_up);
    if (!r) state.SkipWithError("noise message did not open");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * plain.size()));
}

}  // namespace

// Wall-clock time: the work happens on the loops' threads, not the benchmark's.
BENCHMARK(BM_TcpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_YamuxOnlyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StackThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NoiseSeal)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65519);
BENCHMARK(BM_NoiseSealBatch)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_NoiseSealFrames);
BENCHMARK(BM_NoiseSealGather);
BENCHMARK(BM_NoiseOpen);
BENCHMARK(BM_NoiseOpenBatch)->Arg(2)->Arg(4);
BENCHMARK(BM_TcpPingRtt)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_StackPingRtt)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_StackDialToIdentified)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
