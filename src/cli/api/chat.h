#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/api/state.h"
#include "codec/declare.h"
#include "http/message.h"

// Bodies of the chat routes of the local API: the multi-agent invocation and the completion
// of a pending user action.
namespace zelk::cli::api::chat {

// One participant of POST /chat/invoke: a cap, on a peer given by name or id.
struct ChatInvokeParticipant {
  std::optional<std::string> peer;
  std::optional<std::string> peer_id;
  std::string cap_id;  // also accepted as "capability"
};
ZELK_CODEC(ChatInvokeParticipant);

// The body of POST /chat/invoke: one input put to every participant, for 1 to 8 rounds.
struct ChatInvokeReq {
  std::vector<ChatInvokeParticipant> participants;
  nlohmann::json input;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> rounds;        // 1 when absent
  std::optional<std::uint64_t> timeout_secs;  // 120 when absent
};
ZELK_CODEC(ChatInvokeReq);

// POST /chat/invoke: every participant called at once in each round, later rounds seeing the
// earlier replies as "prior_replies"; 200 {"replies": [...], "rounds"}.
boost::asio::awaitable<http::Response> chat_invoke(state::AppState state, http::Request req);

// The body of POST /action/{id}/complete, tagged by "kind".
struct ActionCompleted {};
struct ActionSecret {
  std::string value;
};
struct ActionSignedAssertion {
  std::string signature_b64;
  std::string payload;
};
struct ActionResult : std::variant<ActionCompleted, ActionSecret, ActionSignedAssertion> {
  using variant::variant;
};
ZELK_CODEC(ActionResult);

}  // namespace zelk::cli::api::chat
