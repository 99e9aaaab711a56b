#pragma once

#include <cstdint>
#include <string>

#include "codec/declare.h"

// The daemon's audit store: what it keeps about each call.
namespace zelk::cli::store {

// One timed stage of a call ("stages" of an audit row, in the order the stages ran).
struct CallStage {
  std::string name;
  std::uint64_t ms = 0;  // duration in milliseconds

  friend bool operator==(const CallStage&, const CallStage&) = default;
};
ZELK_CODEC(CallStage);

}  // namespace zelk::cli::store
