#pragma once

#include <cstddef>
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
// renders the installed registry in the Prometheus text exposition format, every histogram as
// a summary with the quantiles of kQuantiles.
namespace zelk::metrics {

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// The quantiles a histogram is rendered with.
inline constexpr double kQuantiles[] = {0, 0.5, 0.9, 0.95, 0.99, 0.999, 1};
// How many of a series' latest observations its quantiles are taken from (sum and count
// cover every observation).
inline constexpr std::size_t kQuantileWindow = 4096;

class Registry {
 public:
  Registry();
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
    std::vector<double> quantiles;  // one per kQuantiles entry, over the latest window
  };
  std::optional<HistogramValue> histogram_value(std::string_view name, Labels labels) const;

  // The counter families in name order, then the histograms as summaries in name order: a
  // "# TYPE" line, the samples (label values escaped) and a blank line per family.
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
