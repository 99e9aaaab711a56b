// The local API's long-lived routes over loopback: how many task events per second reach
// server-sent event clients and how long one event takes from the task registry to a client
// (p99), with 1, 16 and 64 clients following one task; and calls per second of a cap served
// over the SDK socket, with 1, 16 and 64 concurrent callers, beside the echo cap called
// directly.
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
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>

#include "agent/capability.h"
#include "agent/task_registry.h"
#include "cli/api/caps.h"
#include "cli/api/state.h"
#include "cli/api/tasks.h"
#include "http/client.h"
#include "http/server.h"
#include "http/sse_reader.h"
#include "http/websocket_client.h"
#include "p2p/keys.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Carries one run's timing between the benchmark thread and the client coroutines. The benchmark
// thread stamps sent[n] before it publishes event n; a client that reads event n looks up that
// stamp, adds the difference to latencies_us and then raises received, which the benchmark thread
// waits on.
struct Shared {
  std::vector<Clock::time_point> sent;  // by event number
  std::mutex mutex;
  // Guarded by mutex: clients append while the run lasts and the benchmark thread sorts it at the
  // end.
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> connected{0};
};

// One client: opens the stream, then records a latency for each chunk event until the stream fails
// or ends. The shared_ptr keeps the results alive for as long as the coroutine runs.
asio::awaitable<void> follow(std::string url, std::shared_ptr<Shared> shared) {
  http::Client client;
  auto request = http::client_request("GET", url);
  auto opening = client.open(std::move(request));
  auto res = co_await std::move(opening);
  if (!res || !res->stream) co_return;
  http::SseReader reader(res->stream);
  // Counted only once a streaming response is open, because the benchmark publishes nothing until
  // this reaches the number of clients.
  ++shared->connected;
  for (;;) {
    auto reading = reader.next();
    auto event = co_await std::move(reading);
    if (!event || !*event) co_return;
    // Only chunk events carry an event number, so other kinds are neither timed nor counted.
    if ((*event)->event != "chunk") continue;
    // Taken before the parsing and the lock, so neither adds to the latency.
    const auto at = Clock::now();
    // data: {"text":"<n>"}
    const auto& d = (*event)->data;
    // For {"text":"42"} the colon is at index 7, so start is 9, the first digit; the next quote is
    // at 11 and the substring is "42", which gives n = 42.
    const auto start = d.find(":\"") + 2;
    const std::size_t n = std::stoul(d.substr(start, d.find('"', start) - start));
    {
      std::lock_guard lock(shared->mutex);
      shared->latencies_us.push_back(
          std::chrono::duration<double, std::micro>(at - shared->sent[n]).count());
    }
    // Raised after the latency is stored, so when the benchmark thread sees the full count, the
    // matching samples are already in the vector.
    ++shared->received;
  }
}

// Runs the server and the clients on a thread each and publishes from the benchmark's own thread,
// in lockstep with the clients. A run builds its own registry, server and task, so event numbers
// start again from 0.
void BM_TaskEventToSseClients(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  agent::task_registry::TaskRegistry registry;
  cli::api::state::AppState app;
  // The handler below works on a copy of app while events are published through registry, so this
  // relies on copies of the registry sharing their tasks. It must be set before the lambda copies
  // app.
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
  // Binding to port 0 lets the system pick a free port. It has to be read here, before the
  // acceptor is moved into the server.
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, server.serve(std::move(acceptor)), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  auto task = registry.create("bench", std::nullopt);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/task/" + task.id + "/stream";
  auto shared = std::make_shared<Shared>();
  constexpr std::size_t kPerIteration = 100;
  // Sized up front for event numbers 0 to 9,999,999, so the vector does not reallocate while
  // clients read from it.
  shared->sent.resize(kPerIteration * 100000);
  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  for (int i = 0; i < streams; ++i) asio::co_spawn(client_io, follow(url, shared), asio::detached);
  std::thread client_thread([&] { client_io.run(); });
  // An open response is the only thing counted here; the pause after the loop gives the streams
  // another 50 ms before the first event is published.
  while (shared->connected.load() < streams)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::size_t next = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kPerIteration; ++k, ++next) {
      // The stamp must be written before the event is published, since a client may look it up at
      // once. The event's text is its own number, which is how the client finds the stamp.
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
    // With 100 samples the index is 0.99 * 99 = 98.01, cut to 98, the second largest value.
    if (!l.empty()) state.counters["p99_us"] = l[static_cast<std::size_t>(0.99 * (l.size() - 1))];
  }
  // Completes the task before shutdown; client_thread can be joined only when the follow
  // coroutines have returned, because client_io is left to run dry rather than stopped.
  registry.complete(task.handle, "done", nullptr, 0);
  server.shutdown(std::chrono::milliseconds(200));
  guard.reset();
  client_thread.join();
  server_io.stop();
  server_thread.join();
}
// Real time is used because the server and clients work on other threads, whose CPU time the
// benchmark thread's clock would miss; the rate counters divide by the same time.
BENCHMARK(BM_TaskEventToSseClients)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// A publisher on the SDK socket that answers every task with its input.
asio::awaitable<void> publish(std::string url, std::string token,
                              std::shared_ptr<std::atomic<bool>> ready) {
  http::WebSocketOptions options;
  options.headers.set("X-Zelk-Admin-Token", token);
  auto connecting = http::connect_websocket(url, options);
  auto ws = co_await std::move(connecting);
  if (!ws) co_return;
  std::string hello =
      R"({"type":"hello","version":1,"capabilities":[{"id":"bench-sdk","description":"echo"}]})";
  auto sent = co_await (*ws)->send_text(std::move(hello));
  if (!sent) co_return;
  for (;;) {
    auto msg = co_await (*ws)->receive();
    if (!msg) co_return;
    auto frame = nlohmann::json::parse(msg->data, nullptr, false);
    // Releases the benchmark thread, which looks up the cap only after this frame has come.
    if (frame.value("type", "") == "ready") ready->store(true);
    if (frame.value("type", "") != "task") continue;
    // The taskId goes back unchanged so that a result can be matched to its call; with many
    // callers, several tasks share this one socket.
    std::string reply =
        nlohmann::json{{"type", "result"}, {"taskId", frame["taskId"]}, {"result", frame["input"]}}
            .dump();
    auto answered = co_await (*ws)->send_text(std::move(reply));
    if (!answered) co_return;
  }
}

constexpr int kCallsPerCaller = 20;

// `concurrency` callers, each making kCallsPerCaller calls one after another.
void run_calls(asio::io_context& io, const agent::capability::CapabilityPtr& cap, int concurrency) {
  std::vector<std::future<void>> done;
  for (int c = 0; c < concurrency; ++c) {
    auto caller = [cap, c]() -> asio::awaitable<void> {
      for (int i = 0; i < kCallsPerCaller; ++i) {
        nlohmann::json input = {{"caller", c}, {"n", i}};
        auto out = co_await cap->execute(std::move(input));
        if (!std::holds_alternative<agent::capability::ExecOutput>(out))
          throw std::runtime_error("call failed");
      }
    };
    done.push_back(asio::co_spawn(io, caller(), asio::use_future));
  }
  // Waits for the callers in turn; get also rethrows a failed call's exception on the benchmark's
  // thread.
  for (auto& f : done) f.get();
}

void BM_SdkSocketRoundTrips(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  cli::api::state::AppState app;
  app.node_state = agent::node::NodeState::create(agent::node::NodeSettings{},
                                                  p2p::Keypair::generate().peer_id(), std::nullopt);
  // Has to equal the token given to publish below, and has to be set before the route's lambda
  // copies app.
  app.admin_token = "bench-token";
  http::Router router;
  router.get("/register",
             [app](http::Request req) { return cli::api::caps::ws_register(app, std::move(req)); });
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

  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  auto ready = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      client_io,
      publish("ws://127.0.0.1:" + std::to_string(port) + "/register", "bench-token", ready),
      asio::detached);
  std::thread client_thread([&] { client_io.run(); });
  while (!ready->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The publisher's hello names this cap, so the lookup must wait for ready.
  auto cap = app.node_state->caps.get("bench-sdk");

  asio::io_context caller_io;
  // Keeps caller_io.run from returning before the first batch or between batches, when no
  // coroutine is pending.
  auto caller_guard = asio::make_work_guard(caller_io);
  std::thread caller_thread([&] { caller_io.run(); });
  std::uint64_t calls = 0;
  for (auto _ : state) {
    run_calls(caller_io, cap, concurrency);
    calls += static_cast<std::uint64_t>(concurrency) * kCallsPerCaller;
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  cap.reset();
  app.node_state->caps.unregister_capability("bench-sdk");
  server.shutdown(std::chrono::milliseconds(200));
  caller_guard.reset();
  caller_thread.join();
  guard.reset();
  // The publisher sits in receive, so resetting the guard may not be enough to end run; stop makes
  // it return regardless.
  client_io.stop();
  client_thread.join();
  server_io.stop();
  server_thread.join();
}
BENCHMARK(BM_SdkSocketRoundTrips)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// The same calls on the built-in echo cap in the process: the floor under the socket's cost.
void BM_EchoCapDirect(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  agent::capability::CapabilityPtr cap = std::make_shared<agent::capability::EchoCapability>();
  // The callers get one thread of their own, as in the socket benchmark, so the two differ in the
  // cap and not in how it is called.
  asio::io_context caller_io;
  auto caller_guard = asio::make_work_guard(caller_io);
  std::thread caller_thread([&] { caller_io.run(); });
  std::uint64_t calls = 0;
  for (auto _ : state) {
    run_calls(caller_io, cap, concurrency);
    calls += static_cast<std::uint64_t>(concurrency) * kCallsPerCaller;
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  caller_guard.reset();
  caller_thread.join();
}
BENCHMARK(BM_EchoCapDirect)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
