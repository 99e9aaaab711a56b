#include "core/trace.h"

#include <atomic>
#include <cstdlib>
#include <forward_list>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_filter.h"

namespace zelk::core::trace {

namespace {
constexpr std::string_view kTarget = "zelk.trace";

// One reading of the sidecar's variable. Every reading stays for the life of the process: a
// caller may still hold the text of an earlier one while the environment is read again.
struct SidecarDirReading {
  std::optional<std::string> dir;
};

std::atomic<const SidecarDirReading*> g_sidecar_dir{nullptr};  // none until first asked

const SidecarDirReading* read_sidecar_dir() {
  static std::mutex readings_mutex;
  static std::forward_list<SidecarDirReading> readings;
  std::lock_guard lock(readings_mutex);
  SidecarDirReading reading;
  if (const char* text = std::getenv("ZELK_TRACE_JSONL_DIR")) reading.dir = text;
  readings.push_front(std::move(reading));
  const SidecarDirReading* now = &readings.front();
  g_sidecar_dir.store(now, std::memory_order_release);
  return now;
}
}  // namespace

std::string render_fields(std::initializer_list<Pair> fields) {
  nlohmann::json object = nlohmann::json::object();  // keeps its members ordered by key
  for (const auto& [key, value] : fields) object[std::string(key)] = std::string(value);
  // Values are texts from anywhere: bytes that are not UTF-8 become U+FFFD, never a failure.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool enabled() {
  return log::enabled(log::Level::info, kTarget);
}

const char* jsonl_sidecar_dir() {
  const SidecarDirReading* reading = g_sidecar_dir.load(std::memory_order_acquire);
  if (reading == nullptr) reading = read_sidecar_dir();
  return reading->dir ? reading->dir->c_str() : nullptr;
}

void reread_environment() {
  read_sidecar_dir();
}

void emit(std::string_view kind, std::initializer_list<Pair> fields) {
  if (!enabled()) return;
  const std::string rendered = render_fields(fields);
  const log::Field attached[] = {{"trace_kind", kind}, {"trace_fields", rendered, true}};
  log::emit({log::Level::info, kTarget, "zelk trace event", attached, "zelk_core::trace"});
}

}  // namespace zelk::core::trace
