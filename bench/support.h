#pragma once

// What the network benchmarks share: an io_context on a thread of its own (as a separate
// process would have), a host's event drain, a bulk sender and its sink, and timed batches of
// pings.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/host.h"
#include "p2p/ping.h"

namespace zelk::bench {

// Ends the process when a benchmark program overruns `limit`, whatever hangs.
class Watchdog {
 public:
  Watchdog(const char* program, std::chrono::seconds limit)
      : thread_([this, program, limit] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: program deadline passed; giving up\n", program);
            std::_Exit(2);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// An io_context running on its own thread until destroyed.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // Runs the coroutine make() on this loop and waits for its result (an exception it throws
  // comes out here).
  template <class F>
  auto run(F make) {
    using T = typename decltype(make())::value_type;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io, make(), boost::asio::use_future).get();
    } else {
      std::optional<T> out;
      auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); };
      boost::asio::co_spawn(io, body(), boost::asio::use_future).get();
      return std::move(*out);
    }
  }
};

// Reads a host's events until it stops, so that its reporting tasks never wait.
inline boost::asio::awaitable<void> drain(p2p::Host h) {
  for (;;) {
    auto ev = co_await h.next_event();
    if (!ev) co_return;
  }
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(p2p::detail::kAsTuple);
}

inline constexpr std::size_t kChunk = 256 * 1024;

// Reads everything to the end, then answers one byte.
inline boost::asio::awaitable<void> sink(net::ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (r.ec || r.bytes == 0) break;
  }
  std::uint8_t done = 1;
  co_await net::write_all(s, std::span(&done, 1));
  co_await s.shutdown_write();
}

// Writes `total` bytes, ends the stream and waits for the sink's answer.
inline boost::asio::awaitable<void> pour(net::ByteStream& s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += buf.size()) co_await net::write_all(s, buf);
  co_await s.shutdown_write();
  std::uint8_t done = 0;
  co_await p2p::detail::read_exact(s, std::span(&done, 1));
}

// Round trips are timed inside the loop, a batch per iteration, so that handing work between
// the benchmark thread and the loops is not counted; the counter rtt_us is one round trip.
// `round_trip` is a coroutine factory: one ping and its answer.
inline constexpr int kPingBatch = 200;

template <class RoundTrip>
void time_round_trips(benchmark::State& state, Loop& loop, RoundTrip round_trip) {
  double rtt_seconds = 0;
  for (auto _ : state) {
    double seconds = loop.run([&]() -> boost::asio::awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPingBatch; ++i) {
        auto one = round_trip();
        co_await std::move(one);
      }
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    rtt_seconds += seconds;
  }
  state.counters["rtt_us"] =
      1e6 * rtt_seconds / (static_cast<double>(state.iterations()) * kPingBatch);
}

// One ping of the ping protocol over an open stream.
inline boost::asio::awaitable<void> ping_round_trip(net::ByteStream& stream) {
  auto rtt = co_await p2p::ping::ping_once(stream);
  if (!rtt) throw std::runtime_error(rtt.error().message());
}

}  // namespace zelk::bench
