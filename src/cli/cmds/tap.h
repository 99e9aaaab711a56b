#pragma once

#include <string>
#include <vector>

#include "codec/declare.h"

// Taps: git repositories of capability manifests, registered in taps.json.
namespace zelk::cli::cmds::tap {

// One registered tap.
struct TapEntry {
  std::string name;      // its folder under taps/
  std::string source;    // the git URL or path it was cloned from
  std::string added_at;  // RFC 3339 text in UTC; empty when the file had none

  friend bool operator==(const TapEntry&, const TapEntry&) = default;
};
ZELK_CODEC(TapEntry);

// The whole of taps.json.
struct TapRegistry {
  std::vector<TapEntry> taps;

  friend bool operator==(const TapRegistry&, const TapRegistry&) = default;
};
ZELK_CODEC(TapRegistry);

}  // namespace zelk::cli::cmds::tap
