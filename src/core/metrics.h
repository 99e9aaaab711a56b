#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Counters and histograms with labels. Code counts through the free functions below, which
// do nothing until the process installs a Registry (the daemon does at start); the admin API
// renders the installed registry in the Prometheus text exposition format.
namespace zelk::metrics {

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// Upper bounds of the histogram buckets when a registry is built without its own.
inline constexpr double kDefaultBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1.0,  2.5,   5.0,  10.0};

class Registry {
 public:
  Registry();
  explicit Registry(std::vector<double> buckets);  // ascending upper bounds
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void increment_counter(std::string_view name, Labels labels, std::uint64_t by = 1);
  void record_histogram(std::string_view name, Labels labels, double value);

  // The counter of exactly these labels (in this order); 0 when never counted.
  std::uint64_t counter_value(std::string_view name, Labels labels) const;

  struct HistogramValue {
    std::uint64_t count = 0;
    double sum = 0;
    std::vector<std::uint64_t> buckets;  // observations at or below each upper bound
  };
  std::optional<HistogramValue> histogram_value(std::string_view name, Labels labels) const;

  // Every family in name order, as "# TYPE" lines and samples; label values escaped.
  std::string render_prometheus() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the process's registry (an empty pointer removes it); returns the previous one.
std::shared_ptr<Registry> install(std::shared_ptr<Registry> registry);
// The installed registry, or none.
std::shared_ptr<Registry> installed();

// Count into the installed registry; nothing happens when none is installed.
void increment_counter(std::string_view name, Labels labels, std::uint64_t by = 1);
void record_histogram(std::string_view name, Labels labels, double value);

}  // namespace zelk::metrics
