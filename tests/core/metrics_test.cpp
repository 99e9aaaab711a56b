/*
 * Checks the counting of metrics and their output as Prometheus text. Values are recorded through
 * free functions, which go to whichever registry is installed, and are then read back from that
 * registry directly. The installed registry is shared by the whole process, so each test puts back
 * the one it found. Series are told apart by name and label set, and the expected output fixes
 * their order, their escaping and the quantiles of histograms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/metrics.h"

namespace zelk::metrics {
namespace {

// Installs a registry for one test and removes it afterwards.
struct InstalledRegistry {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // Must be declared after registry, since members are initialized in that order and this one
  // installs it.
  std::shared_ptr<Registry> previous = install(registry);
  ~InstalledRegistry() { install(previous); }
};

TEST(Metrics, NothingIsCountedWithoutAnInstalledRegistry) {
  // The registry found here is kept and put back at the end, so that later code sees the state
  // from before the test.
  auto previous = install(nullptr);
  increment_counter("zelk_test_total", {{"a", "1"}});
  record_histogram("zelk_test_seconds", {}, 0.5);
  EXPECT_EQ(installed(), nullptr);
  install(previous);
}

TEST(Metrics, CountersThenHistogramsAsSummariesRenderAsPrometheusText) {
  InstalledRegistry r;
  // The quotes and the line break in this value must come out escaped, or they would end the label
  // or the line early.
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
  // The entries belong to the quantiles 0, 0.5, 0.9, 0.95, 0.99, 0.999 and 1. Each is one of the
  // recorded samples, not a value in between: with three samples 0.5 gives the middle one, and
  // those from 0.9 on give the largest.
  EXPECT_EQ(h->quantiles, (std::vector<double>{0.05, 0.5, 5, 5, 5, 5, 5}));

  // Counters come first although the summary's name sorts before them.
  EXPECT_EQ(r.registry->render_prometheus(),
            "# TYPE zelk_b_total counter\n"
            "zelk_b_total{decision=\"allow\",cross_cut=\"consent\"} 2\n"
            "zelk_b_total{decision=\"deny\",cross_cut=\"reverse:\\\"x\\\"\\n\"} 1\n"
            "\n"
            "# TYPE zelk_a_seconds summary\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0\"} 0.05\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0.5\"} 0.5\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0.9\"} 5\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0.95\"} 5\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0.99\"} 5\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"0.999\"} 5\n"
            "zelk_a_seconds{cap_id=\"echo\",quantile=\"1\"} 5\n"
            "zelk_a_seconds_sum{cap_id=\"echo\"} 5.55\n"
            "zelk_a_seconds_count{cap_id=\"echo\"} 3\n"
            "\n");
}

TEST(Metrics, QuantilesFollowTheLatestWindowWhileSumAndCountKeepEverything) {
  InstalledRegistry r;
  // A first run of large values, then a full window of small ones pushes them all out.
  for (int i = 0; i < 100; ++i) record_histogram("zelk_w_seconds", {}, 100);
  // The samples run evenly from 1/kQuantileWindow to 1, which makes the expected minimum, median
  // and maximum easy to state. A single 100 left in the window would show up as the maximum.
  for (std::size_t i = 1; i <= kQuantileWindow; ++i)
    record_histogram("zelk_w_seconds", {}, static_cast<double>(i) / kQuantileWindow);
  auto h = r.registry->histogram_value("zelk_w_seconds", {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 100 + kQuantileWindow);
  EXPECT_DOUBLE_EQ(h->quantiles.front(), 1.0 / kQuantileWindow);
  EXPECT_DOUBLE_EQ(h->quantiles[1], 0.5);
  EXPECT_DOUBLE_EQ(h->quantiles.back(), 1.0);
  // The large values add 100 * 100 = 10000, and the sum of i/kQuantileWindow over the window is
  // (kQuantileWindow + 1) / 2. The tolerance allows for rounding over many additions.
  EXPECT_NEAR(h->sum, 100 * 100 + (kQuantileWindow + 1) / 2.0, 1e-6);
}

// Every distinct label set is a series of its own, counts of the same set add up, and the
// series render in the order the label sets sort (name, then value, pair by pair; a set that
// is the start of another comes first).
TEST(Metrics, SeriesAreKeptApartAndRenderInLabelSetOrder) {
  InstalledRegistry r;
  using Set = std::vector<std::pair<std::string, std::string>>;
  // The first and fourth sets hold the same pairs in a different order and still count as two
  // series. 1, 10 and aa check that sorting compares names and values separately and not as one
  // joined text.
  const std::vector<Set> sets = {
      {{"a", "1"}, {"b", "2"}},
      {{"a", "1"}},
      {},
      {{"b", "2"}, {"a", "1"}},
      {{"a", "10"}},
      {{"a", "1"}, {"b", "1"}},
      {{"aa", "0"}},
      {{"a", "1"}, {"b", "2"}, {"c", "3"}},
      {{"a", "0"}},
  };
  auto count = [&](const Set& set, std::uint64_t by) {
    // The free function takes labels as views, as the callers pass them.
    std::vector<Label> views(set.begin(), set.end());
    // The labels are passed as a braced list, whose length is fixed in the source, so each size
    // needs its own call.
    switch (views.size()) {
      case 0:
        increment_counter("zelk_s_total", {}, by);
        break;
      case 1:
        increment_counter("zelk_s_total", {views[0]}, by);
        break;
      case 2:
        increment_counter("zelk_s_total", {views[0], views[1]}, by);
        break;
      default:
        increment_counter("zelk_s_total", {views[0], views[1], views[2]}, by);
    }
  };
  // Set i receives i + 1 here and 100 in the second pass, so the totals run from 101 to 109 and
  // each one identifies its set. The second pass also shows that an existing series is found
  // again.
  for (std::size_t i = 0; i < sets.size(); ++i) count(sets[i], i + 1);
  for (std::size_t i = 0; i < sets.size(); ++i) count(sets[i], 100);

  std::vector<std::size_t> order(sets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices instead of the sets, because the expected count is worked out from the original
  // position.
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return sets[x] < sets[y]; });
  std::string expected = "# TYPE zelk_s_total counter\n";
  for (std::size_t i : order) {
    expected += "zelk_s_total";
    // A series without labels is written without braces.
    if (!sets[i].empty()) {
      expected += '{';
      for (std::size_t k = 0; k < sets[i].size(); ++k) {
        if (k > 0) expected += ',';
        expected += sets[i][k].first + "=\"" + sets[i][k].second + "\"";
      }
      expected += '}';
    }
    expected += ' ' + std::to_string(i + 101) + '\n';
  }
  expected += '\n';
  EXPECT_EQ(r.registry->render_prometheus(), expected);
  // {a=1} is at index 1, so its total is 2 + 100 = 102; the set with b first is at index 3 and
  // gives 104.
  EXPECT_EQ(r.registry->counter_value("zelk_s_total", {{"a", "1"}}), 102u);
  EXPECT_EQ(r.registry->counter_value("zelk_s_total", {{"b", "2"}, {"a", "1"}}), 104u);
  // A label set that was not recorded reads as 0, even when its first labels match an existing
  // series.
  EXPECT_EQ(r.registry->counter_value("zelk_s_total", {{"a", "1"}, {"b", "3"}}), 0u);
  EXPECT_EQ(r.registry->counter_value("zelk_s_total", {{"a", "1"}, {"b", "2"}, {"c", "4"}}), 0u);
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
  InstalledRegistry r;
  std::vector<std::thread> threads;
  // The threads use one label set, so they compete both to create the series and to add to it. A
  // lost update would leave the total below 8 * 1000.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) increment_counter("zelk_c_total", {{"peer_id", "p"}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.registry->counter_value("zelk_c_total", {{"peer_id", "p"}}), 8000u);
}

}  // namespace
}  // namespace zelk::metrics
