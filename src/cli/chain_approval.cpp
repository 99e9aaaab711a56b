#include "cli/chain_approval.h"

#include "codec/codec.h"

namespace zelk::cli::chain_approval {

using codec::field;

ZELK_DEFINE_STRUCT(AlternateOption, "AlternateOption", field("peerId", &AlternateOption::peer_id),
                   field("capId", &AlternateOption::cap_id),
                   field("similarity", &AlternateOption::similarity),
                   field("short", &AlternateOption::short_description));

ZELK_DEFINE_STRUCT(PendingChainCall, "PendingChainCall", field("id", &PendingChainCall::id),
                   field("srcAgent", &PendingChainCall::src_agent),
                   field("srcTaskId", &PendingChainCall::src_task_id),
                   field("dstPeer", &PendingChainCall::dst_peer),
                   field("dstCap", &PendingChainCall::dst_cap),
                   field("inputPreview", &PendingChainCall::input_preview),
                   field("alternates", &PendingChainCall::alternates).or_default(),
                   field("receivedAt", &PendingChainCall::received_at),
                   field("sessionId", &PendingChainCall::session_id));

namespace {

std::string decision_name(const ChainDecision& d) {
  switch (d.index()) {
    case 0:
      return "Accept";
    case 1:
      return "Reject";
    case 2:
      return "Pick";
    default:
      return "TimedOut";
  }
}

}  // namespace

std::string display(const ChainDecision& decision) {
  const auto* pick = std::get_if<ChainPick>(&decision);
  if (!pick) return decision_name(decision);
  return "Pick { peer_id: " + codec::debug_quoted(pick->peer_id) +
         ", cap_id: " + codec::debug_quoted(pick->cap_id) + " }";
}

std::string display_multiline(const ChainDecision& decision) {
  const auto* pick = std::get_if<ChainPick>(&decision);
  if (!pick) return decision_name(decision);
  return "Pick {\n    peer_id: " + codec::debug_quoted(pick->peer_id) +
         ",\n    cap_id: " + codec::debug_quoted(pick->cap_id) + ",\n}";
}

}  // namespace zelk::cli::chain_approval
