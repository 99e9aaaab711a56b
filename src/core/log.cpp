/*
 * Holds the process-wide sink with its optional filter and hands events to it. Both change
 * together under one mutex, while readers copy a shared_ptr under that mutex and call through the
 * copy after releasing it. A sink may therefore log or install another sink without deadlock, and
 * a replaced one lives until the calls using it return.
 */
#include "core/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log_filter.h"

namespace zelk::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Filter> filter;
  std::atomic<bool> installed{false};  // sink is set: lets `enabled` answer without the lock
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

Sink set_sink(Sink sink) {
  return set_sink(std::move(sink), Filter{});
}

Sink set_sink(Sink sink, Filter filter) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  auto next_filter = next && filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  std::lock_guard lock(slot().mutex);
  // Relaxed order is enough because the flag publishes no data: the pointers are read under the
  // mutex.
  slot().installed.store(next != nullptr, std::memory_order_relaxed);
  slot().filter = std::move(next_filter);
  auto prev = std::exchange(slot().sink, std::move(next));
  // Other threads may still be running the previous sink after this returns.
  return prev ? *prev : Sink{};
}

bool enabled(Level level, std::string_view target) {
  if (!slot().installed.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(slot().mutex);
    if (!slot().sink) return false;
    filter = slot().filter;
  }
  return !filter || (*filter)(level, target);
}

void emit(const Event& event) {
  // Without a sink (the usual case) an event costs one relaxed load: no lock, no copy.
  if (!slot().installed.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) (*sink)(event);
}

}  // namespace zelk::log
