#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/metrics.h"

namespace zelk::metrics {
namespace {

// Installs a registry for one test and removes it afterwards.
struct InstalledRegistry {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(std::vector<double>{0.1, 1.0});
  std::shared_ptr<Registry> previous = install(registry);
  ~InstalledRegistry() { install(previous); }
};

TEST(Metrics, NothingIsCountedWithoutAnInstalledRegistry) {
  auto previous = install(nullptr);
  increment_counter("zelk_test_total", {{"a", "1"}});
  record_histogram("zelk_test_seconds", {}, 0.5);
  EXPECT_EQ(installed(), nullptr);
  install(previous);
}

TEST(Metrics, CountersAndHistogramsRenderAsPrometheusText) {
  InstalledRegistry r;
  increment_counter("zelk_b_total", {{"decision", "deny"}, {"cross_cut", "reverse:\"x\"\n"}});
  increment_counter("zelk_b_total", {{"decision", "allow"}, {"cross_cut", "consent"}}, 2);
  record_histogram("zelk_a_seconds", {{"cap_id", "echo"}}, 0.05);
  record_histogram("zelk_a_seconds", {{"cap_id", "echo"}}, 0.5);
  record_histogram("zelk_a_seconds", {{"cap_id", "echo"}}, 5);

  EXPECT_EQ(
      r.registry->counter_value("zelk_b_total", {{"decision", "allow"}, {"cross_cut", "consent"}}),
      2u);
  auto h = r.registry->histogram_value("zelk_a_seconds", {{"cap_id", "echo"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 3u);
  EXPECT_DOUBLE_EQ(h->sum, 5.55);
  EXPECT_EQ(h->buckets, (std::vector<std::uint64_t>{1, 2}));

  EXPECT_EQ(r.registry->render_prometheus(),
            "# TYPE zelk_a_seconds histogram\n"
            "zelk_a_seconds_bucket{cap_id=\"echo\",le=\"0.1\"} 1\n"
            "zelk_a_seconds_bucket{cap_id=\"echo\",le=\"1\"} 2\n"
            "zelk_a_seconds_bucket{cap_id=\"echo\",le=\"+Inf\"} 3\n"
            "zelk_a_seconds_sum{cap_id=\"echo\"} 5.55\n"
            "zelk_a_seconds_count{cap_id=\"echo\"} 3\n"
            "# TYPE zelk_b_total counter\n"
            "zelk_b_total{decision=\"allow\",cross_cut=\"consent\"} 2\n"
            "zelk_b_total{decision=\"deny\",cross_cut=\"reverse:\\\"x\\\"\\n\"} 1\n");
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
  InstalledRegistry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) increment_counter("zelk_c_total", {{"peer_id", "p"}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.registry->counter_value("zelk_c_total", {{"peer_id", "p"}}), 8000u);
}

}  // namespace
}  // namespace zelk::metrics
