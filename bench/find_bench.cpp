// GET /find on a node whose broadcast cache holds 4,096 announced caps (256 peers x 16 caps,
// the cache's limits) with 1,024-dimension vectors: the whole request through the local API
// (a fresh loopback connection per request, as `zelk find` makes it; the query's embedding
// from an embedding service on loopback; LSH candidates; ranking; the JSON answer), beside the
// node's own search alone in the same run. p50 and p99 per request.
//
// The node, its API and the embedding service run on a loop of their own, as the daemon does;
// requests go from the benchmark's thread. Every request and the whole program have deadlines.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "cli/api/router.h"
#include "cli/api/state.h"
#include "core/encoding.h"
#include "discovery/broadcast_cache.h"
#include "embed_server/server.h"
#include "http/client.h"
#include "http/server.h"
#include "support.h"
#include "vector/embedding.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using Clock = std::chrono::steady_clock;
using bench::Loop;

constexpr int kRequests = 2'000;
constexpr auto kRunDeadline = std::chrono::seconds(120);
constexpr auto kProgramDeadline = std::chrono::seconds(600);
constexpr std::size_t kPeers = 256;
constexpr std::size_t kCapsPerPeer = 16;
constexpr const char* kModel = "index-v1";

// Words the caps' descriptions are made of, so that queries land in some buckets and miss
// others as real descriptions do.
const char* const kWords[] = {"translate", "summarise", "image",  "audio",   "code",
                              "review",    "search",    "legal",  "finance", "weather",
                              "chess",     "poetry",    "sql",    "rust",    "python",
                              "medical",   "travel",    "recipe", "music",   "maps"};

std::string description_of(std::size_t peer, std::size_t cap) {
  const std::size_t n = std::size(kWords);
  return std::string(kWords[(peer * 7 + cap) % n]) + " " + kWords[(peer + cap * 3) % n] + " " +
         kWords[(peer * 13 + cap * 5) % n] + " helper " + std::to_string(peer) + "/" +
         std::to_string(cap);
}

void fill(discovery::broadcast_cache::BroadcastCache& cache) {
  cache.set_model_version(std::string(kModel));
  for (std::size_t p = 0; p < kPeers; ++p) {
    std::vector<protocol::RegistryCapability> caps;
    for (std::size_t c = 0; c < kCapsPerPeer; ++c) {
      protocol::RegistryCapability cap;
      cap.id = "cap" + std::to_string(c);
      cap.short_description = description_of(p, c);
      cap.vector_f32 = vector::embedding_to_base64(
          embed_server::embed_text(cap.short_description, embed_server::kDimensions),
          std::string(kModel));
      caps.push_back(std::move(cap));
    }
    cache.register_caps("12D3KooWBenchPeer" + std::to_string(p),
                        {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBenchPeer" + std::to_string(p)},
                        caps);
  }
}

void report(benchmark::State& state, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["per_s"] = static_cast<double>(us.size()) / seconds;
  state.counters["requests"] = static_cast<double>(us.size());
}

// The node with its filled cache, its local API and the embedding service, all on one loop.
struct Node {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("zelk-find-bench-" + std::to_string(::getpid()));
  Loop loop;
  std::shared_ptr<agent::node::AgentNode> node;
  std::optional<cli::api::state::AppState> state;
  std::shared_ptr<http::Server> api;
  std::shared_ptr<http::Server> embed;
  std::uint16_t api_port = 0;

  Node() {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZELK_NO_DEFAULT_BOOTSTRAP", "1", 1);
    ::unsetenv("ZELK_SERVER_URL");

    auto es = std::make_shared<embed_server::EmbedServerState>();
    es->model_version = kModel;
    embed = std::make_shared<http::Server>(embed_server::router(es));
    const std::uint16_t embed_port = serve(embed);
    const std::string embed_url = "http://127.0.0.1:" + std::to_string(embed_port);
    ::setenv("ZELK_EMBED_URL", embed_url.c_str(), 1);

    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    cfg.enable_relay_client = false;
    cfg.enable_mdns = false;
    auto started = loop.run([&]() {
      return agent::node::AgentNode::start(loop.io.get_executor(), cfg, std::nullopt, false);
    });
    if (!started) throw std::runtime_error(started.error().message());
    node = std::make_shared<agent::node::AgentNode>(std::move(*started));
    fill(*node->state()->broadcast_cache);

    auto made = cli::api::state::AppState::create(loop.io.get_executor(), node, 1800);
    if (!made) throw std::runtime_error(made.error().message());
    state.emplace(std::move(*made));
    api = std::make_shared<http::Server>(zelk::api::router(*state));
    api_port = serve(api);
    cli::api::state::set_local_api_port(api_port);
  }

  std::uint16_t serve(const std::shared_ptr<http::Server>& server) {
    asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(
        loop.io,
        [srv = server, acc = std::move(acceptor)]() mutable -> asio::awaitable<void> {
          auto serving = srv->serve(std::move(acc));
          auto served = co_await std::move(serving);
          (void)served;
        },
        asio::detached);
    return port;
  }

  // Stops what runs, each step bounded; what does not stop in time is left to the exit.
  void stop() {
    if (api) api->shutdown(std::chrono::milliseconds(0));
    if (embed) embed->shutdown(std::chrono::milliseconds(0));
    if (state) state->stop_background();
    auto down = asio::co_spawn(
        loop.io,
        [n = std::move(*node)]() mutable { return agent::node::AgentNode::shutdown(std::move(n)); },
        asio::use_future);
    down.wait_for(std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Node& the_node() {
  static Node* n = new Node();  // stopped by main, never destroyed
  return *n;
}

const char* const kQueries[] = {"translate legal documents", "review python code",
                                "weather maps for travel", "summarise audio", "chess poetry"};

// Runs `request` kRequests times, each timed; stops at the first failure or at the deadline.
template <class Request>
void drive(benchmark::State& state, Request request) {
  for (auto _ : state) {
    std::vector<double> us;
    us.reserve(kRequests);
    const auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (Clock::now() - t0 > kRunDeadline) {
        state.SkipWithError(("run deadline passed after " + std::to_string(i)).c_str());
        return;
      }
      const auto c0 = Clock::now();
      std::string failure = request(kQueries[static_cast<std::size_t>(i) % std::size(kQueries)]);
      if (!failure.empty()) {
        state.SkipWithError(("request " + std::to_string(i) + " failed: " + failure).c_str());
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
    }
    report(state, us, std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// GET /find?query=...&k=10 through the program's HTTP client, on a loop of the client's own.
void BM_FindThroughLocalApi(benchmark::State& state) {
  Node& n = the_node();
  Loop client_loop;
  auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(n.api_port) + "/find?k=10&query=";
  std::size_t results = 0;
  auto one = [&](const char* query) -> std::string {
    const std::string url = base + percent_encode(query);
    auto got = client_loop.run([&]() { return client->get(url); });
    if (!got) return got.error().message();
    if (got->status != 200) return "HTTP " + std::to_string(got->status) + " " + got->body;
    auto doc = nlohmann::json::parse(got->body, nullptr, false);
    if (doc.is_discarded() || !doc.contains("results")) return "no results member";
    results = doc["results"].size();
    return {};
  };
  if (auto warm = one(kQueries[0]); !warm.empty()) {
    state.SkipWithError(("warm-up failed: " + warm).c_str());
    return;
  }
  drive(state, one);
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_FindThroughLocalApi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The node's own search (query embedding from the same service, LSH candidates, ranking)
// without the HTTP layer, the route's handling and the JSON answer.
void BM_NodeFindAlone(benchmark::State& state) {
  Node& n = the_node();
  std::size_t hits = 0;
  drive(state, [&](const char* query) -> std::string {
    auto found = n.loop.run([&]() { return n.node->find(query, 10); });
    hits = found.size();
    return hits == 0 ? "no hits" : "";
  });
  state.counters["results"] = static_cast<double>(hits);
}
BENCHMARK(BM_NodeFindAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::Watchdog watchdog("find_bench", kProgramDeadline);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_node().stop();
  std::fflush(stdout);
  std::_Exit(0);  // the loop's thread is not joined
}
