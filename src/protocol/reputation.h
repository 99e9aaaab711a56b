#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"

namespace zelk::protocol {

// One remote peer's reputation: an element of reputation.json.
struct ReputationRecord {
  std::string peer_id;
  std::uint32_t success = 0;
  std::uint32_t failure = 0;
  std::uint32_t overload = 0;  // calls refused for overload
  DateTime last_seen;
  DateTime first_seen;  // absent: the time of reading
  bool blacklisted = false;
  std::optional<DateTime> blacklisted_at;
  std::optional<std::uint32_t> blacklist_count;
  std::optional<double> avg_resp_ms;

  friend bool operator==(const ReputationRecord&, const ReputationRecord&) = default;
};
ZELK_CODEC(ReputationRecord);

// reputation.json: one JSON array of records, written indented by two spaces.
Result<std::vector<ReputationRecord>> read_reputation_list(std::string_view text);
std::string write_reputation_list(const std::vector<ReputationRecord>& records);

}  // namespace zelk::protocol
