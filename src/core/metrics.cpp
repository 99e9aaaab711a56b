/*
 * Keeps named counters and histograms, one series per label set, and renders them as Prometheus
 * text. The first write to a name creates its family and fixes its type. Each registry guards its
 * families with a single mutex, held through a whole rendering. The free functions at the end
 * forward to the registry installed for the process, and do nothing when there is none.
 */
#include "core/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

namespace zelk::metrics {

// The stored series; named (not anonymous) because Registry::Impl holds them.
namespace detail {

using LabelSet = std::vector<std::pair<std::string, std::string>>;

// Orders label sets as std::less orders the stored vectors, and compares a stored set with
// the labels a call passes, so that counting into a known series builds no set.
struct LabelsLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
          // Views let owned strings and the caller's labels compare alike. Keys decide first,
          // values only on equal keys: a="2" comes before b="1".
          const std::string_view xk = x.first;
          const std::string_view yk = y.first;
          if (xk != yk) return xk < yk;
          return std::string_view(x.second) < std::string_view(y.second);
        });
  }
};

// Count and sum of every observation, and the latest ones (a ring of kQuantileWindow) for
// the quantiles.
struct Histogram {
  std::uint64_t count = 0;
  double sum = 0;
  // Grows up to kQuantileWindow values, then stays that size while old values are overwritten.
  std::vector<double> window;
  std::size_t next = 0;  // where the next observation goes once the ring is full
};

enum class FamilyType { counter, histogram };

// The type decides which of the two maps is filled; the other stays empty.
struct Family {
  FamilyType type;
  std::map<LabelSet, std::uint64_t, LabelsLess> counters;
  std::map<LabelSet, Histogram, LabelsLess> histograms;
};

}  // namespace detail

namespace {

using detail::Family;
using detail::FamilyType;
using detail::Histogram;
using detail::LabelSet;

// Copies the labels in the order given. Nothing sorts them, so the same labels in another order
// make a separate series.
LabelSet label_set(Labels labels) {
  LabelSet out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) out.emplace_back(k, v);
  return out;
}

std::string number_text(double v) {
  // Prometheus spells these values differently from to_chars, which would write "nan" and "inf".
  // For the rest, to_chars gives the shortest text that reads back as the same double, whatever
  // the locale.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A raw quote would end the label value early and a raw newline would end the line, so both are
// escaped, as is the backslash that introduces the escapes.
void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// `name{a="1",b="2"}` with an optional extra label written last (the quantile).
void append_series(std::string& out, std::string_view name, const LabelSet& labels,
                   std::string_view extra_key = {}, std::string_view extra_value = {}) {
  out += name;
  if (labels.empty() && extra_key.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    append_escaped(out, v);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extra_key.empty()) one(extra_key, extra_value);
  out += '}';
}

// The quantiles of the window, by the nearest rank: q = 0 is the least, q = 1 the greatest.
std::vector<double> window_quantiles(const Histogram& h) {
  // Sorts a copy: the ring must keep its order, since `next` marks its oldest entry.
  std::vector<double> sorted = h.window;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> out;
  out.reserve(std::size(kQuantiles));
  for (double q : kQuantiles) {
    if (sorted.empty()) {
      out.push_back(0);
      continue;
    }
    // Ranks count from 1, indexes from 0. With 10 values, q = 0.5 gives rank 5 and index 4, and q
    // = 0.99 gives ceil(9.9) = 10 and index 9. For q = 0 the rank is 0, where subtracting one
    // would wrap around, so index 0 is taken directly.
    const double rank = std::ceil(q * static_cast<double>(sorted.size()));
    const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    out.push_back(sorted[std::min(i, sorted.size() - 1)]);
  }
  return out;
}

}  // namespace

struct Registry::Impl {
  mutable std::mutex mutex;
  std::map<std::string, detail::Family, std::less<>> families;

  // The caller must hold the mutex. The type is used only when the family is created; an existing
  // one comes back whatever its type, so writers compare it themselves. The reference stays valid
  // as other families are added, because map nodes do not move.
  detail::Family& family(std::string_view name, detail::FamilyType type) {
    auto it = families.find(name);
    if (it == families.end()) it = families.emplace(std::string(name), Family{type}).first;
    return it->second;
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Registry::~Registry() = default;

void Registry::increment_counter(std::string_view name, Labels labels, std::uint64_t by) {
  std::lock_guard lock(impl_->mutex);
  Family& f = impl_->family(name, FamilyType::counter);
  if (f.type != FamilyType::counter) return;  // one name, one type: a mismatch is dropped
  auto it = f.counters.find(labels);
  if (it == f.counters.end()) it = f.counters.emplace(label_set(labels), 0).first;
  // The sum wraps around past the largest 64-bit value.
  it->second += by;
}

void Registry::record_histogram(std::string_view name, Labels labels, double value) {
  std::lock_guard lock(impl_->mutex);
  Family& f = impl_->family(name, FamilyType::histogram);
  if (f.type != FamilyType::histogram) return;
  auto it = f.histograms.find(labels);
  if (it == f.histograms.end()) it = f.histograms.emplace(label_set(labels), Histogram{}).first;
  Histogram& h = it->second;
  // Count and sum cover every observation, while the quantiles see only the window, so they can
  // describe different sets of values.
  ++h.count;
  h.sum += value;
  if (h.window.size() < kQuantileWindow) {
    h.window.push_back(value);
  } else {
    // Overwrites the oldest value. If the window held 3 values, then after 1, 2, 3 a 4 would
    // replace the 1 and `next` would move to 1.
    h.window[h.next] = value;
    h.next = (h.next + 1) % kQuantileWindow;
  }
}

// Looks up without creating anything. An unknown name, unknown labels and a histogram's name all
// give 0.
std::uint64_t Registry::counter_value(std::string_view name, Labels labels) const {
  std::lock_guard lock(impl_->mutex);
  auto f = impl_->families.find(name);
  if (f == impl_->families.end()) return 0;
  auto c = f->second.counters.find(labels);
  return c == f->second.counters.end() ? 0 : c->second;
}

std::optional<Registry::HistogramValue> Registry::histogram_value(std::string_view name,
                                                                  Labels labels) const {
  std::lock_guard lock(impl_->mutex);
  auto f = impl_->families.find(name);
  if (f == impl_->families.end()) return std::nullopt;
  auto h = f->second.histograms.find(labels);
  if (h == f->second.histograms.end()) return std::nullopt;
  return HistogramValue{h->second.count, h->second.sum, window_quantiles(h->second)};
}

// Writes all counters, then all histograms, each group in name order as the map keeps it. Writers
// to this registry wait until the text is complete, which includes sorting every histogram's
// window.
std::string Registry::render_prometheus() const {
  std::string out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& [name, f] : impl_->families) {
    if (f.type != FamilyType::counter) continue;
    out += "# TYPE " + name + " counter\n";
    for (const auto& [labels, value] : f.counters) {
      append_series(out, name, labels);
      out += ' ' + std::to_string(value) + '\n';
    }
    out += '\n';
  }
  for (const auto& [name, f] : impl_->families) {
    if (f.type != FamilyType::histogram) continue;
    out += "# TYPE " + name + " summary\n";
    for (const auto& [labels, h] : f.histograms) {
      // The values come in the order of kQuantiles, so index i pairs each one with its quantile
      // label.
      const std::vector<double> values = window_quantiles(h);
      for (std::size_t i = 0; i < values.size(); ++i) {
        append_series(out, name, labels, "quantile", number_text(kQuantiles[i]));
        out += ' ' + number_text(values[i]) + '\n';
      }
      append_series(out, name + "_sum", labels);
      out += ' ' + number_text(h.sum) + '\n';
      append_series(out, name + "_count", labels);
      out += ' ' + std::to_string(h.count) + '\n';
    }
    out += '\n';
  }
  return out;
}

namespace {

// A local static, so the slot exists even when first used during another object's static
// initialization. It starts out null.
std::atomic<std::shared_ptr<Registry>>& slot() {
  static std::atomic<std::shared_ptr<Registry>> s;
  return s;
}

}  // namespace

// Returns the registry that was installed before; passing null turns recording off. A call that
// had already loaded the old registry may still write to it afterwards.
std::shared_ptr<Registry> install(std::shared_ptr<Registry> registry) {
  return slot().exchange(std::move(registry));
}

std::shared_ptr<Registry> installed() {
  return slot().load();
}

void increment_counter(std::string_view name, Labels labels, std::uint64_t by) {
  // The local shared_ptr keeps the registry alive for this call even if another thread replaces it
  // meanwhile.
  if (auto r = installed()) r->increment_counter(name, labels, by);
}

void record_histogram(std::string_view name, Labels labels, double value) {
  if (auto r = installed()) r->record_histogram(name, labels, value);
}

}  // namespace zelk::metrics
