#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/declare.h"

// Chain approval: a call that a local agent wants to forward to another peer waits for the
// owner's decision.
namespace zelk::cli::chain_approval {

// Another target that could take a forwarded call.
struct AlternateOption {
  std::string peer_id;
  std::string cap_id;
  float similarity = 0;  // match score; null in JSON when not finite
  std::string short_description;

  friend bool operator==(const AlternateOption&, const AlternateOption&) = default;
};
ZELK_CODEC(AlternateOption);

// A held forwarded call: the data of the "chain.pending" event of the approvals watch and
// the pending file of the queue.
struct PendingChainCall {
  std::string id;
  std::string src_agent;
  std::string src_task_id;
  std::string dst_peer;
  std::string dst_cap;
  std::string input_preview;
  std::vector<AlternateOption> alternates;
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> session_id;

  friend bool operator==(const PendingChainCall&, const PendingChainCall&) = default;
};
ZELK_CODEC(PendingChainCall);

// The owner's decision on a held call.
struct ChainAccept {};
struct ChainReject {};
struct ChainPick {
  std::string peer_id;
  std::string cap_id;
};
struct ChainTimedOut {};
using ChainDecision = std::variant<ChainAccept, ChainReject, ChainPick, ChainTimedOut>;

// The decision as diagnostics show it: "Accept", "TimedOut",
// "Pick { peer_id: \"p\", cap_id: \"c\" }".
std::string display(const ChainDecision& decision);
// The same over several lines, each field on its own indented line ending in a comma.
std::string display_multiline(const ChainDecision& decision);

}  // namespace zelk::cli::chain_approval
