// The local API's task event stream: how many task events per second reach server-sent event
// clients, and how long one event takes from the task registry to a client (p99), with 1, 16
// and 64 clients following one task over loopback HTTP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/task_registry.h"
#include "cli/api/state.h"
#include "cli/api/tasks.h"
#include "http/client.h"
#include "http/server.h"
#include "http/sse_reader.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

struct Shared {
  std::vector<Clock::time_point> sent;  // by event number
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> connected{0};
};

asio::awaitable<void> follow(std::string url, std::shared_ptr<Shared> shared) {
  http::Client client;
  auto request = http::client_request("GET", url);
  auto opening = client.open(std::move(request));
  auto res = co_await std::move(opening);
  if (!res || !res->stream) co_return;
  http::SseReader reader(res->stream);
  ++shared->connected;
  for (;;) {
    auto reading = reader.next();
    auto event = co_await std::move(reading);
    if (!event || !*event) co_return;
    if ((*event)->event != "chunk") continue;
    const auto at = Clock::now();
    // data: {"text":"<n>"}
    const auto& d = (*event)->data;
    const auto start = d.find(":\"") + 2;
    const std::size_t n = std::stoul(d.substr(start, d.find('"', start) - start));
    {
      std::lock_guard lock(shared->mutex);
      shared->latencies_us.push_back(
          std::chrono::duration<double, std::micro>(at - shared->sent[n]).count());
    }
    ++shared->received;
  }
}

void BM_TaskEventToSseClients(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  agent::task_registry::TaskRegistry registry;
  cli::api::state::AppState app;
  app.tasks = registry;
  http::Router router;
  router.get("/task/{id}/stream", [app](http::Request req) {
    return cli::api::tasks::stream_task(app, std::move(req));
  });
  asio::io_context server_io;
  http::Server server(std::move(router));
  asio::ip::tcp::acceptor acceptor(server_io);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, server.serve(std::move(acceptor)), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  auto task = registry.create("bench", std::nullopt);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/task/" + task.id + "/stream";
  auto shared = std::make_shared<Shared>();
  constexpr std::size_t kPerIteration = 100;
  shared->sent.resize(kPerIteration * 100000);
  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  for (int i = 0; i < streams; ++i) asio::co_spawn(client_io, follow(url, shared), asio::detached);
  std::thread client_thread([&] { client_io.run(); });
  while (shared->connected.load() < streams)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::size_t next = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kPerIteration; ++k, ++next) {
      shared->sent[next] = Clock::now();
      registry.mark_streaming(task.handle, std::to_string(next));
      // One event at a time: wait until every client has it, so no client falls behind.
      const std::uint64_t want = static_cast<std::uint64_t>(next + 1) * streams;
      while (shared->received.load() < want) std::this_thread::yield();
    }
    delivered += kPerIteration * streams;
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  {
    std::lock_guard lock(shared->mutex);
    auto& l = shared->latencies_us;
    std::sort(l.begin(), l.end());
    if (!l.empty()) state.counters["p99_us"] = l[static_cast<std::size_t>(0.99 * (l.size() - 1))];
  }
  registry.complete(task.handle, "done", nullptr, 0);
  server.shutdown(std::chrono::milliseconds(200));
  guard.reset();
  client_thread.join();
  server_io.stop();
  server_thread.join();
}
BENCHMARK(BM_TaskEventToSseClients)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
