/*
 * Converts the reputation list between JSON text and records, with one field table behind both
 * directions.
 */
#include "protocol/reputation.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// Members marked or_default may be missing from the text. The default of firstSeen is a function,
// so the clock is read when a record needs it, not once when this table is built.
ZELK_DEFINE_STRUCT(
    ReputationRecord, "ReputationRecord", field("peerId", &ReputationRecord::peer_id),
    field("success", &ReputationRecord::success), field("failure", &ReputationRecord::failure),
    field("overload", &ReputationRecord::overload).or_default(),
    field("lastSeen", &ReputationRecord::last_seen),
    field("firstSeen", &ReputationRecord::first_seen).or_default([] { return now_utc(); }),
    field("blacklisted", &ReputationRecord::blacklisted),
    field("blacklistedAt", &ReputationRecord::blacklisted_at).or_default(),
    field("blacklistCount", &ReputationRecord::blacklist_count).or_default(),
    field("avgRespMs", &ReputationRecord::avg_resp_ms).or_default());

// Text that doesn't decode comes back as the Result's failure, so check it before using the list.
Result<std::vector<ReputationRecord>> read_reputation_list(std::string_view text) {
  return codec::from_json<std::vector<ReputationRecord>>(text);
}

std::string write_reputation_list(const std::vector<ReputationRecord>& records) {
  return codec::to_json_pretty(records);
}

}  // namespace zelk::protocol
