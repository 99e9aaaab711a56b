#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/declare.h"

// The trust list: the owners and peers that the user of this node trusts.
namespace zelk::cli::cmds::trust {

// One trusted owner (by key fingerprint) or peer (by peer id).
struct TrustEntry {
  std::string id;
  std::string added_at;  // RFC 3339 text, copied as stored
  std::optional<std::string> label;

  friend bool operator==(const TrustEntry&, const TrustEntry&) = default;
};
ZELK_CODEC(TrustEntry);

// The legacy file trust.json, moved once into the database: both lists are required.
struct TrustStore {
  std::vector<TrustEntry> owners;
  std::vector<TrustEntry> peers;

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};
ZELK_CODEC(TrustStore);

}  // namespace zelk::cli::cmds::trust
