#include "core/trace.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace zelk::core::trace {

std::string render_fields(std::initializer_list<Pair> fields) {
  nlohmann::json object = nlohmann::json::object();  // keeps its members ordered by key
  for (const auto& [key, value] : fields) object[std::string(key)] = std::string(value);
  // Values are texts from anywhere: bytes that are not UTF-8 become U+FFFD, never a failure.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit(std::string_view kind, std::initializer_list<Pair> fields) {
  const std::string rendered = render_fields(fields);
  const log::Field attached[] = {{"trace_kind", kind}, {"trace_fields", rendered, true}};
  log::emit({log::Level::info, "zelk.trace", "zelk trace event", attached, "zelk_core::trace"});
}

}  // namespace zelk::core::trace
