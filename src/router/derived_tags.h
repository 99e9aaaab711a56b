#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/derived_tags.h"

// A search text matched against a cap's derived tags.
namespace zelk::router::derived_tags {

struct TagMatch {
  std::uint32_t positive = 0;  // canDo and examplesYes entries the text matches
  std::uint32_t negative = 0;  // cannotDo and examplesNo entries it matches
  std::uint32_t net = 0;       // positive - negative, never below 0

  friend bool operator==(const TagMatch&, const TagMatch&) = default;
};

// The text is lower-cased and split at every character that is not a letter or a number;
// pieces of at least 3 characters are its tokens. An entry counts once when any token occurs
// in its lower-cased text.
TagMatch match_query(std::string_view query, const protocol::DerivedTags& tags);

}  // namespace zelk::router::derived_tags
