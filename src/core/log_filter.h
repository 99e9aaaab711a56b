#pragma once

#include <functional>
#include <string_view>

#include "core/log.h"

// Asking before an event is built whether anyone will see it: a sink can be installed with
// the filter it applies, so that a caller can skip formatting a message nobody reads.
namespace zelk::log {

// Which events a sink shows, by level and target.
using Filter = std::function<bool(Level level, std::string_view target)>;

// Installs the sink as set_sink(Sink) does, with the filter that `enabled` answers from. The
// sink is still handed every event.
Sink set_sink(Sink sink, Filter filter);

// Whether an event of `level` for `target` would be shown: false without a sink; with one,
// what its filter says (true when it was installed without one).
bool enabled(Level level, std::string_view target);

}  // namespace zelk::log
