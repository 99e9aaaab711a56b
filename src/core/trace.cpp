#include "core/trace.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_filter.h"

namespace zelk::core::trace {

namespace {
constexpr std::string_view kTarget = "zelk.trace";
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

void emit(std::string_view kind, std::initializer_list<Pair> fields) {
  if (!enabled()) return;
  const std::string rendered = render_fields(fields);
  const log::Field attached[] = {{"trace_kind", kind}, {"trace_fields", rendered, true}};
  log::emit({log::Level::info, kTarget, "zelk trace event", attached, "zelk_core::trace"});
}

}  // namespace zelk::core::trace
