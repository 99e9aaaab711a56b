#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace zelk::cmds {
struct Enroll;
}

// The `enroll` command: answers a chat-platform enrollment challenge with the owner's active
// key (offline), and lists, shows, re-tiers and revokes the bindings in enrollments.json.
namespace zelk::cli::cmds::enroll {

// The exact bytes a challenge answer signs: each field as a 4-byte big-endian length and its
// bytes, in the order challenge id, nonce (as typed), expiry (8-byte big-endian), platform,
// external id.
Bytes challenge_message(std::string_view challenge_id, std::string_view nonce,
                        std::uint64_t expires_at_ms, std::string_view platform,
                        std::string_view external_id);

// A peer id as `enroll list` shows it: whole up to 16 bytes, else 8 bytes, "…", 6 bytes.
std::string short_peer_id(std::string_view peer_id);

Result<void> run(const zelk::cmds::Enroll& args);

}  // namespace zelk::cli::cmds::enroll
