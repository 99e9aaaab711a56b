#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/manifest.h"

namespace zelk::cmds {
struct SearchArgs;
}

// `search`: the capability manifests of the installed taps ranked against a query, by the
// cosine between the query's embedding and each manifest's stored embedding when the
// embedding service answers, else by substring matches alone. Each hit shows its tap, a risk
// label with its reasons and the command that installs it. Local files and the embedding
// service only; the daemon is not involved.
namespace zelk::cli::cmds::search {

// One manifest of a tap as the scan finds it.
struct ScannedManifest {
  std::string tap;
  std::filesystem::path path;
  manifest::CapManifest manifest;
};

// The manifests of one kind ("llm" or "llms", ..., "tool" or "tools"; any other word gives
// none) in every tap, or only in `tap`, in directory-listing order. Files that do not read or
// parse and manifests whose kind is not their folder's are left out with a warning on
// standard error; an id that differs from the file name is kept with a warning.
std::vector<ScannedManifest> scan_manifests_by_kind_name(std::string_view kind,
                                                         const std::optional<std::string>& tap);

// The risk of installing a manifest: "low", "medium", "high" or "critical", and the reasons
// in the order they were found.
struct Risk {
  std::string label;
  std::vector<std::string> reasons;
};
Risk classify_risk(const manifest::CapManifest& m);

// The substring score of a manifest for the lower-cased query and its tokens: per token 1
// when id, short and description hold it and 1 more when the id does; 0.5 when they hold the
// whole query.
float substring_score(const manifest::Meta& meta, const std::string& lowered_query,
                      const std::vector<std::string>& tokens);

// The floats of a stored embedding (standard base64 of little-endian 32-bit floats); none
// when it does not decode or its length is zero or not a multiple of 4.
std::optional<std::vector<float>> decode_vector(std::string_view b64);

// The cosine of two vectors; 0 when their lengths differ, are zero, or either has no length.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

// One row of the result.
struct SearchHit {
  std::string tap;
  std::string kind;
  std::string provider;
  std::string version;
  std::string signature;
  Risk risk;
  std::string id;
  std::string short_label;
  std::optional<std::string> tap_source;
  bool cosine_ranked = false;
  float cos = 0;
  float score = 0;
};

// The ranked hits (before the cut to k) for a query and its embedding, if any.
std::vector<SearchHit> rank(const std::string& query, const std::optional<std::vector<float>>& qv,
                            const std::optional<std::string>& kind,
                            const std::optional<std::string>& from);

// The whole output for the hits (all of them; at most k are printed).
std::string render(const std::string& query, const std::vector<SearchHit>& hits, std::size_t k,
                   bool cosine_mode);

// The command: always succeeds.
boost::asio::awaitable<int> run(zelk::cmds::SearchArgs args);

}  // namespace zelk::cli::cmds::search
