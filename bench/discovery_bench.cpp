// Candidate gathering of the semantic find among 4,096 cached caps of 1,024 dimensions: the
// LSH buckets of the query beside a full scan of every cached vector, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <set>

#include "discovery/broadcast_cache.h"
#include "embed_server/server.h"
#include "vector/embedding.h"
#include "vector/lsh.h"

namespace {

using namespace zelk;
namespace bc = discovery::broadcast_cache;

// Unit vectors from fixed seeds are put in a static broadcast cache that both gather benchmarks
// share. Each of those two builds its query from the same seed, finds the best cosine, and reports
// how many vectors it scored as the candidates counter, so their times compare like with like. The
// remaining two benchmarks time the computing of band keys and the embedding of a short text, and
// do not touch the cache.
constexpr std::size_t kDims = 1024;

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDims);
  float s = 0;
  for (auto& x : v) {
    x = d(rng);
    s += x * x;
  }
  // Dividing by the length makes the vector's norm 1, which lets cosine() below be a bare dot
  // product.
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

// 256 peers x 16 caps, each with a vector in transport form.
bc::BroadcastCache& filled_cache() {
  // Filled on the first call and kept for the process, so the benchmark that runs second finds the
  // same 4,096 entries. The callers ask for it before their timed loop.
  static bc::BroadcastCache cache;
  static bool filled = false;
  if (!filled) {
    std::mt19937 rng(7);
    for (int p = 0; p < 256; ++p) {
      std::vector<protocol::RegistryCapability> caps;
      for (int c = 0; c < 16; ++c) {
        protocol::RegistryCapability cap;
        // The ids cap0 to cap15 repeat for each peer; the peer name is what tells the entries
        // apart.
        cap.id = "cap" + std::to_string(c);
        cap.short_description = "bench cap";
        cap.vector_f32 = vector::embedding_to_base64(random_unit(rng), std::string("m"));
        caps.push_back(std::move(cap));
      }
      cache.register_caps("peer" + std::to_string(p), {}, caps);
    }
    filled = true;
  }
  return cache;
}

// Holds only for unit vectors, and b must be at least as long as a.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

void BM_GatherLshBuckets(benchmark::State& state) {
  auto& cache = filled_cache();
  std::mt19937 rng(11);
  const auto query = random_unit(rng);
  std::size_t gathered = 0;
  for (auto _ : state) {
    // A cap can share several bands with the query; the set keeps it from being scored and counted
    // twice.
    std::set<bc::PeerCap> pairs;
    for (const auto& key : vector::lsh_band_keys(query, cache.lsh_bits(), cache.lsh_bands()))
      if (auto members = cache.bucket(key)) pairs.insert(members->begin(), members->end());
    // Below the lowest possible cosine, -1, so the first vector scored replaces it.
    float best = -2;
    for (const auto& pair : pairs)
      if (auto v = cache.vector_of(pair)) best = std::max(best, cosine(query, *v));
    gathered = pairs.size();
    benchmark::DoNotOptimize(best);
  }
  state.counters["candidates"] = static_cast<double>(gathered);
}
BENCHMARK(BM_GatherLshBuckets)->Unit(benchmark::kMicrosecond);

void BM_GatherFullScan(benchmark::State& state) {
  auto& cache = filled_cache();
  std::mt19937 rng(11);
  const auto query = random_unit(rng);
  std::size_t gathered = 0;
  for (auto _ : state) {
    float best = -2;
    // Reset in each iteration, or the counter would grow with the iteration count.
    gathered = 0;
    cache.for_each_vector([&](const bc::PeerCap&, const std::vector<float>& v) {
      best = std::max(best, cosine(query, v));
      ++gathered;
    });
    benchmark::DoNotOptimize(best);
  }
  state.counters["candidates"] = static_cast<double>(gathered);
}
BENCHMARK(BM_GatherFullScan)->Unit(benchmark::kMicrosecond);

void BM_BandKeys1024(benchmark::State& state) {
  std::mt19937 rng(3);
  const auto v = random_unit(rng);
  for (auto _ : state) benchmark::DoNotOptimize(vector::lsh_band_keys(v, 8, 30));
}
BENCHMARK(BM_BandKeys1024)->Unit(benchmark::kMicrosecond);

void BM_EmbedText(benchmark::State& state) {
  const std::string text = "convert pdf documents to plain text and summarise them";
  for (auto _ : state) benchmark::DoNotOptimize(embed_server::embed_text(text, 1024));
}
BENCHMARK(BM_EmbedText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
