#include "core/log.h"

#include <memory>
#include <mutex>

namespace zelk::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(slot().mutex);
  auto prev = std::exchange(slot().sink, std::move(next));
  return prev ? *prev : Sink{};
}

void emit(const Event& event) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) (*sink)(event);
}

}  // namespace zelk::log
