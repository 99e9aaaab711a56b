#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

namespace zelk::protocol {

// The publish-time index of one cap: phrases a model extracted from its AGENTS.md, and where
// they came from (the extractor, when, and digests of the document and of the descriptor).
struct DerivedTags {
  std::vector<std::string> can_do;
  std::vector<std::string> cannot_do;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> examples_yes;
  std::vector<std::string> examples_no;
  std::optional<std::string> version;
  std::optional<DateTime> extracted_at;
  std::optional<std::string> extractor;          // cap id of the model, "noop" or "error"
  std::optional<std::string> source_sha256;      // of the AGENTS.md text
  std::optional<std::string> descriptor_sha256;  // descriptor_hash() of the cap's descriptor

  friend bool operator==(const DerivedTags&, const DerivedTags&) = default;
};
ZELK_CODEC(DerivedTags);

// The descriptor hash: the SHA-256 (lowercase hex) of the compact JSON text of a
// descriptor's (or announced entry's) JSON value, without the members that change after
// publishing: derivedTags, vectorF32, ownerCert, latencyMs, lastSeen, multiaddrs.
std::string descriptor_hash(const nlohmann::json& value);

}  // namespace zelk::protocol
