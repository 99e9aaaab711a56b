#pragma once

#include <string_view>
#include <vector>

#include "discovery/broadcast_cache.h"

// Ranking of the semantic find over announced caps.
namespace zelk::discovery::find {

// A candidate of the find: a cap as heard, with its score.
struct ScoredCandidate {
  broadcast_cache::CachedCapability entry;
  float score = 0;
};

// Distinct tokens in both texts over distinct tokens in either, in single precision; 0 when
// both have none. A token is a maximal run of characters that are not Unicode white space;
// tokens are compared byte for byte.
float jaccard_similarity(std::string_view a, std::string_view b);

// Stable sort, highest score first: a candidate moves ahead only when its score is strictly
// greater.
void sort_by_score_desc(std::vector<ScoredCandidate>& candidates);
// The insertion step used for short runs, with the same comparison.
void insertion_sort_by_score_desc(std::vector<ScoredCandidate>& candidates);

}  // namespace zelk::discovery::find
