#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

// Structured log events. Code reports what happened as an event with a target (the module
// path, or a name like "zelk.trace"), a message and named fields; whatever sink the process
// installed (none unless logging was asked for) decides whether and how to show it.
namespace zelk::log {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

struct Field {
  std::string_view name;
  std::string_view value;
  // A text value is quoted and escaped by text sinks; display text is shown as it is.
  bool display = false;
};

struct Event {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields = {};
  std::string_view module_path = {};  // where it was emitted, when it differs from target
};

using Sink = std::function<void(const Event&)>;

// Installs the process's sink (an empty function removes it); returns the previous one.
// Sinks are called from any thread and must be safe for that.
Sink set_sink(Sink sink);

// Hands the event to the sink, if there is one.
void emit(const Event& event);

inline void info(std::string_view target, std::string_view message) {
  emit({Level::info, target, message});
}
inline void warn(std::string_view target, std::string_view message) {
  emit({Level::warn, target, message});
}

}  // namespace zelk::log
